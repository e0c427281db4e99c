#!/usr/bin/env bash
# Installs, removes, installs again and purges the Debian package with the real dpkg
# and deb-systemd-helper, into a scratch root (dpkg --root with the maintainer
# scripts run outside a chroot, DPKG_ROOT set), and checks after each step what
# systemd would find there: the service user, which units are enabled (their
# [Install] links), which are masked, and what is left of the package. Nothing
# outside the scratch root may change. No systemd needs to run: the enablement is
# the links, which systemd reads at its next daemon-reload.
#
# usage: check_package_lifecycle.sh <build dir>
set -euo pipefail

build=$(cd "$1" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: dpkg --root needs root to own the unpacked files"
  exit 77
fi
for tool in cpack dpkg deb-systemd-helper; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
deb=$(echo "$scratch"/pkg/corvane_*.deb)
[ -f "$deb" ] || { echo "FAIL: no package in $scratch/pkg" >&2; exit 1; }

# A root as a fresh system has it: an empty package database and the base accounts.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"

# The host's own state of what the scripts touch, to compare at the end.
host_state() {
  getent passwd corvane || true
  find /etc/systemd /var/lib/systemd /var/log -name 'corvane*' 2>/dev/null || true
}
host_before=$(host_state)

pkg() {  # pkg <dpkg action...>: the step's output is kept for a failure's report
  if ! dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
      >"$scratch/dpkg.log" 2>&1; then
    cat "$scratch/dpkg.log" >&2
    fail "dpkg $*"
  fi
}
status() { dpkg --root="$root" -s corvane 2>/dev/null | sed -n 's/^Status: //p'; }

etc=$root/etc/systemd/system
service_link=$etc/multi-user.target.wants/corvane.service
socket_link=$etc/sockets.target.wants/corvane.socket
enabled() { [ "$(readlink "$1")" = "/usr/lib/systemd/system/$(basename "$1")" ]; }
masked() { [ "$(readlink "$etc/$1")" = /dev/null ]; }
unmasked() { [ ! -e "$etc/$1" ] && [ ! -L "$etc/$1" ]; }
expect_installed() {  # expect_installed <step> <service: enabled|disabled> <socket: ...>
  local step=$1
  check "$step: installed" [ "$(status)" = "install ok installed" ]
  check "$step: the binary" [ -x "$root/usr/bin/corvane" ]
  check "$step: the user corvane" grep -q '^corvane:' "$root/etc/passwd"
  for unit in corvane.service corvane.socket; do
    check "$step: $unit is not masked" unmasked "$unit"
  done
  if [ "$2" = enabled ]; then
    check "$step: corvane.service enabled" enabled "$service_link"
  else
    check "$step: corvane.service disabled" [ ! -L "$service_link" ]
  fi
  if [ "$3" = enabled ]; then
    check "$step: corvane.socket enabled" enabled "$socket_link"
  else
    check "$step: corvane.socket disabled" [ ! -L "$socket_link" ]
  fi
}
expect_removed() {  # expect_removed <step>
  local step=$1
  check "$step: only the configuration left" [ "$(status)" = "deinstall ok config-files" ]
  check "$step: the binary is gone" [ ! -e "$root/usr/bin/corvane" ]
  check "$step: the configuration is kept" [ -f "$root/etc/tamlo-exporter/corvane.yaml" ]
  # The unit files are gone: masked, so that nothing starts what is not there.
  for unit in corvane.service corvane.socket; do
    check "$step: $unit is masked" masked "$unit"
  done
}

pkg -i "$deb"
expect_installed "first installation" enabled disabled
check "the user is a system user without a home" \
  grep -qE '^corvane:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd"

pkg -r corvane
expect_removed "removal"
check "removal keeps the service's enablement" [ -L "$service_link" ]

# What the package enabled comes back with it.
pkg -i "$deb"
expect_installed "installation after a removal" enabled disabled

# The operator's choices (what `systemctl disable corvane.service` and `systemctl
# enable corvane.socket` do to the links) hold through a reinstallation, and through
# a removal and a new installation.
rm -f "$service_link"
mkdir -p "$(dirname "$socket_link")"
ln -s /usr/lib/systemd/system/corvane.socket "$socket_link"
pkg -i "$deb"
expect_installed "reinstallation after the operator's changes" disabled enabled
pkg -r corvane
expect_removed "removal after the operator's changes"
pkg -i "$deb"
expect_installed "installation after that removal" disabled enabled

# A purge forgets everything, the log directory included.
mkdir -p "$root/var/log/tamlo-exporter"
echo line >"$root/var/log/tamlo-exporter/corvane.log"
pkg -P corvane
check "purge: not installed" [ -z "$(status)" ]
check "purge: the configuration is gone" [ ! -e "$root/etc/tamlo-exporter/corvane.yaml" ]
check "purge: the log directory is gone" [ ! -e "$root/var/log/tamlo-exporter" ]
left=$(find "$root/etc/systemd" "$root/var/lib/systemd" -name 'corvane*' 2>/dev/null || true)
check "purge: no link, mask or state of the units is left: $left" [ -z "$left" ]

# After a purge, an installation is a first one again.
pkg -i "$deb"
expect_installed "installation after a purge" enabled disabled

# As a slim container image installs it (deploy/Dockerfile): dpkg there drops every
# document but the copyright files, and the copyright statement must stay.
slim=$scratch/slim
mkdir -p "$slim/var/lib/dpkg/info" "$slim/var/lib/dpkg/updates" "$slim/etc"
touch "$slim/var/lib/dpkg/status" "$slim/var/lib/dpkg/available"
cp "$root/etc/passwd" "$root/etc/group" "$slim/etc/"
if ! dpkg --root="$slim" --force-script-chrootless --force-depends --log=/dev/null \
    --path-exclude='/usr/share/doc/*' --path-include='/usr/share/doc/*/copyright' \
    -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log" >&2
  fail "dpkg -i with the slim image's path filters"
fi
check "a slim image keeps the copyright statement with the libraries' part" \
  grep -q '^Files: third-party/' "$slim/usr/share/doc/corvane/copyright"
check "a slim image drops the other documents" [ ! -e "$slim/usr/share/doc/corvane/operations.md" ]

check "the host is untouched" [ "$(host_state)" = "$host_before" ]

end_checks
echo "package $(basename "$deb"): install, remove, reinstall and purge behave"
