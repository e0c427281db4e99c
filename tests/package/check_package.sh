#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, unpacks it into a scratch
# root with dpkg -x and checks what an operator gets: the files and their modes, the
# control fields (no other metrics exporter among the dependencies), the copyright
# statement and the changelog, the maintainer scripts, the unit (systemd-analyze
# verify where available), and that a plain `cmake --install` under another prefix
# names that prefix, carries the licence and keeps an edited configuration.
#
# usage: check_package.sh <build dir> <source dir> <version>
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
version=$3

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
lacks() {  # lacks <grep options and pattern> [file]: the check that grep finds nothing
  ! grep "$@"
}

[ -x "$build/corvane" ] || { echo "FAIL: $build/corvane is not built" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
debs=("$scratch"/pkg/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: expected one .deb, got: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
check "package file name" [ "$(basename "$deb")" = "corvane_${version}_${arch}.deb" ]

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
check "Package field" [ "$(field Package)" = corvane ]
check "Version field" [ "$(field Version)" = "$version" ]
check "Architecture field" [ "$(field Architecture)" = "$arch" ]
check "Section field" [ "$(field Section)" = net ]
check "Maintainer field" [ -n "$(field Maintainer)" ]
check "Description field" [ -n "$(field Description)" ]
depends=$(field Depends)
# Every shared library the binary needs comes from a package that Depends names.
needed=$(readelf -d "$build/corvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
check "the binary needs shared libraries" [ -n "$needed" ]
owner_of() {  # the package that installed a library, looked up under both usr-merge paths
  local p
  for p in "$1" "/usr$1" "${1#/usr}"; do
    dpkg -S "$p" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
  done
  return 0
}
for soname in $needed; do
  path=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found { print $NF; found = 1 }')
  owner=$(owner_of "$path")
  check "a package owns $soname ($path)" [ -n "$owner" ]
  check "Depends names $owner for $soname: $depends" \
    grep -qxF -e "$owner" < <(tr "," "\n" <<<"$depends" | awk '{ print $1 }')
done
relations="$(field Depends), $(field Pre-Depends), $(field Recommends), $(field Suggests), $(field Enhances)"
check "no exporter or Prometheus package among the relations: $relations" \
  lacks -Eiq "exporter|prometheus" <<<"$relations"

# Contents: every path, its type and mode.
dpkg-deb -c "$deb" | awk '{ sub(/^\.\//, "/", $6); print $1, $6 }' >"$scratch/contents"
expect_entry() {  # expect_entry <mode> <path>
  check "$2 with mode $1 in the package" grep -qxF -e "$1 $2" "$scratch/contents"
}
expect_entry -rwxr-xr-x /usr/bin/corvane
expect_entry -rw-r--r-- /usr/lib/systemd/system/corvane.service
expect_entry -rw-r--r-- /usr/lib/systemd/system/corvane.socket
expect_entry -rw-r--r-- /usr/lib/sysusers.d/corvane.conf
expect_entry -rw-r--r-- /etc/tamlo-exporter/corvane.yaml
expect_entry -rw-r--r-- /usr/share/man/man1/corvane.1.gz
for doc in metrics.md configuration.md operations.md security.md copyright changelog.gz \
    examples/prometheus/scrape.yml examples/prometheus/corvane-rules.yml \
    examples/prometheus/corvane-rules.test.yml examples/prometheus/fleet-agent.yml \
    examples/prometheus/fleet-central.yml examples/grafana/corvane-dashboard.json \
    examples/kubernetes/corvane.yaml examples/kubernetes/corvane-podmonitor.yaml \
    examples/kubernetes/prometheus-scrape.yml examples/systemd/socket-activation.conf examples/systemd/netns.conf; do
  expect_entry -rw-r--r-- "/usr/share/doc/corvane/$doc"
done
stray=$(awk '$1 !~ /^d/ { print $2 }' "$scratch/contents" |
  grep -Ev '^/(usr/bin/corvane|usr/lib/systemd/system/corvane\.(service|socket)|usr/lib/sysusers\.d/corvane\.conf|etc/tamlo-exporter/corvane\.yaml|usr/share/man/man1/corvane\.1\.gz|usr/share/doc/corvane/.+)$' || true)
check "no files beyond the expected ones: $stray" [ -z "$stray" ]
check "nothing from the build tree or /usr/local" \
  lacks -Eq "/usr/local|$build" "$scratch/contents"

# Unpacked into a scratch root.
root=$scratch/root
dpkg -x "$deb" "$root"
check "packaged configuration is deploy/corvane.yaml" cmp -s "$root/etc/tamlo-exporter/corvane.yaml" "$src/deploy/corvane.yaml"
unit=$root/usr/lib/systemd/system/corvane.service
check "ExecStart names /usr/bin/corvane" grep -qx 'ExecStart=/usr/bin/corvane --config=/etc/tamlo-exporter/corvane.yaml' "$unit"
check "unit has no unreplaced @PLACEHOLDER@" lacks -q "@[A-Z_]*@" "$unit"
check "LogsDirectory is the default log directory" grep -qx 'LogsDirectory=tamlo-exporter' "$unit"
check "Documentation points at the packaged documents" grep -qx 'Documentation=file:///usr/share/doc/corvane/operations.md' "$unit"
# Socket activation: the drop-in, and the socket's comment that quotes it, start the
# packaged binary with the switch that takes the socket.
socket=$root/usr/lib/systemd/system/corvane.socket
dropin=$root/usr/share/doc/corvane/examples/systemd/socket-activation.conf
socket_exec='ExecStart=/usr/bin/corvane --config=/etc/tamlo-exporter/corvane.yaml --web.systemd-socket'
check "the drop-in starts /usr/bin/corvane on the socket" grep -qxF "$socket_exec" "$dropin"
check "the socket's comment quotes that drop-in" grep -qxF "#   $socket_exec" "$socket"
check "the socket names where the drop-in is" \
  grep -qF /usr/share/doc/corvane/examples/systemd/socket-activation.conf "$socket"
for f in "$socket" "$dropin"; do
  check "$(basename "$f") has no unreplaced @PLACEHOLDER@" lacks -q "@[A-Z_]*@" "$f"
done
# The licence: the repository's LICENSE is the Apache License 2.0 that Debian ships,
# and the package states it in Debian's machine-readable copyright format.
if [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  check "LICENSE is the Apache License 2.0" cmp -s "$src/LICENSE" /usr/share/common-licenses/Apache-2.0
fi
doc=$root/usr/share/doc/corvane
# corvane's own statement first, as deploy/debian/copyright gives it, with the
# header's Comment that lists what follows.
own_part=$(awk -v lines="$(wc -l <"$src/deploy/debian/copyright")" '
  NR == 1 { header = 1 } header && /^$/ { header = 0 }
  header && /^Comment:/ { skip = 1; next } skip && /^[ \t]/ { next }
  { skip = 0; print; if (++printed == lines) exit }' "$doc/copyright")
check "packaged copyright opens with deploy/debian/copyright" \
  [ "$own_part" = "$(cat "$src/deploy/debian/copyright")" ]
check "copyright is in the machine-readable format" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check "copyright covers every file" grep -qx 'Files: \*' "$doc/copyright"
check "copyright names the Apache License 2.0" grep -qx 'License: Apache-2.0' "$doc/copyright"
check "copyright points at the system's licence text" \
  grep -qF '/usr/share/common-licenses/Apache-2.0' "$doc/copyright"
# Then every library whose code the binary holds, and none it does not: a symbol that
# only the library's own code defines tells, in the unstripped binary of the build.
# The header-only ones are in the binary wherever the sources use them.
defined=$(nm -C --defined-only "$build/corvane")
for entry in "libprotobuf-dev|google::protobuf::MessageLite::SerializeToString(" \
    "libre2-dev|re2::RE2::Init(" "libyaml-cpp-dev|YAML::Load(" "zlib1g-dev| deflateInit2_" \
    "libzstd-dev| ZSTD_compressStream2" "liburing-dev| io_uring_queue_init_params" \
    "libboost1.74-dev|boost::asio::" "nlohmann-json3-dev|nlohmann::"; do
  package=${entry%%|*}
  source=$(dpkg-query -W -f '${source:Package}' "$package" 2>/dev/null || echo "$package")
  if grep -qF -e "${entry#*|}" <<<"$defined"; then
    check "copyright lists $package, whose code the binary holds" grep -qF "($package): " "$doc/copyright"
    check "copyright states $source" grep -q "^Files: third-party/$source/" "$doc/copyright"
  else
    check "copyright leaves out $package, which the binary lacks" lacks -qF "($package): " "$doc/copyright"
    check "copyright states nothing of $source" lacks -q "^Files: third-party/$source/" "$doc/copyright"
  fi
done
check "copyright states only Boost's headers the build compiled" \
  lacks -q "^Files: .*third-party/boost1.74/libs/python/" "$doc/copyright"
check "copyright names the libraries loaded at run time" grep -qE '^  libssl3 ' "$doc/copyright"
# The machine-readable format, read as its parsers read it: a header, then Files
# paragraphs with Copyright and License, and stand-alone License paragraphs; every
# licence a Files paragraph names without its text has a stand-alone paragraph.
check "copyright is well-formed" python3 - "$doc/copyright" <<'PY'
import re, sys
paragraphs = []
for text in re.split(r"\n[ \t]*\n", open(sys.argv[1]).read().strip()):
    fields, key = {}, None
    for line in text.split("\n"):
        if line[:1] in (" ", "\t") and key:
            fields[key].append(line)
        else:
            key, _, value = line.partition(":")
            key = key.lower()
            fields[key] = [value.strip()]
    paragraphs.append(fields)
problems = [] if "format" in paragraphs[0] else ["no header paragraph"]
texts = {p["license"][0].lower() for p in paragraphs[1:] if "files" not in p and "license" in p}
for p in paragraphs[1:]:
    if "files" not in p:
        problems += [] if list(p) == ["license"] else [f"a paragraph of {sorted(p)}"]
        continue
    where = p["files"][0][:60]
    problems += [f"{where}: no {k}" for k in ("copyright", "license") if k not in p]
    if len(p.get("license", [])) == 1:
        for name in re.split(r"\s+(?:and|or)\s+|,\s*|[()]", p["license"][0]):
            name = name.strip()
            if name and not {name.lower(), re.sub(r"\s+with\s.*", "", name).lower()} & texts:
                problems.append(f"{where}: no text of {name}")
print("\n".join(problems), file=sys.stderr)
sys.exit(1 if problems else 0)
PY
# Reproducible: nothing in the binary names where it was built. Not in a sanitizer
# build: clang 14 keeps the full paths in the sanitizers' own source locations.
if grep -qE '^CORVANE_SANITIZE:STRING=.+|^CORVANE_BUILD_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "SKIP: a sanitizer build; its paths are not checked"
else
  check "the binary names no folder of the build machine" \
    lacks -qaF -e "$src/" -e "$build/" "$build/corvane"
fi
# The manual page, as the binary writes it: man and lexgrog read it without a warning.
man1=$root/usr/share/man/man1/corvane.1.gz
gzip -dc "$man1" >"$scratch/corvane.1"
check "the manual page is the binary's --help-man" \
  cmp -s "$scratch/corvane.1" <("$build/corvane" --help-man 2>/dev/null)
if command -v lexgrog >/dev/null; then
  check "lexgrog reads the manual page's NAME" \
    grep -q "corvane - " < <(lexgrog "$man1")
  check "man reads the manual page without a warning" \
    [ -z "$(MANWIDTH=80 man --warnings -l "$man1" 2>&1 >/dev/null)" ]
fi
# The changelog gzipped as Debian wants it (-9n: no name or time stamp, so that two
# builds give the same package), for this version and maintainer.
check "changelog.gz is gzip" gzip -t "$doc/changelog.gz"
check "changelog.gz has no name or time stamp" \
  [ "$(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d " ")" = 0000000000 ]
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
check "packaged changelog is deploy/debian/changelog" cmp -s "$scratch/changelog" "$src/deploy/debian/changelog"
if command -v dpkg-parsechangelog >/dev/null; then
  check "changelog is for version $version" \
    [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ]
  check "changelog names the package's maintainer" \
    [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer)" = "$(field Maintainer)" ]
else
  echo "SKIP: dpkg-parsechangelog is not installed; the changelog is not parsed"
fi
check "packaged binary is a dynamic executable" ldd "$root/usr/bin/corvane" >/dev/null
check "every library of the packaged binary resolves" lacks -q "not found" < <(ldd "$root/usr/bin/corvane")

# Maintainer scripts and conffiles.
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
check "conffiles lists the configuration" grep -qx /etc/tamlo-exporter/corvane.yaml "$scratch/control/conffiles"
for script in postinst prerm postrm; do
  check "$script is executable" [ -x "$scratch/control/$script" ]
  check "$script is valid sh" sh -n "$scratch/control/$script"
done
# shellcheck disable=SC2016  # the line as the script holds it
check "postrm purges the default log directory" \
  grep -qxF '  rm -rf "${DPKG_ROOT:-}/var/log/tamlo-exporter"' "$scratch/control/postrm"

# postinst creates the service user with whichever tool the system has, in this
# order, and only when the user is missing. Each run sees only stub commands that
# record their arguments.
run_postinst() {  # run_postinst <stub dir> <getent status>
  local stubs=$1
  printf '#!/bin/sh\nexit %s\n' "$2" >"$stubs/getent"
  chmod +x "$stubs/getent"
  env -i PATH="$stubs" /bin/sh "$scratch/control/postinst" configure "" >"$stubs/out" 2>&1
}
stub() {  # stub <stub dir> <command>
  mkdir -p "$1"
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$2" "$1" >"$1/$2"
  chmod +x "$1/$2"
}
for tools in "systemd-sysusers adduser useradd" "adduser useradd" "useradd"; do
  stubs=$scratch/stubs-${tools%% *}
  for t in $tools; do stub "$stubs" "$t"; done
  check "postinst succeeds with: $tools" run_postinst "$stubs" 2
  first=${tools%% *}
  check "postinst creates the user with $first" grep -q "^$first .*corvane" "$stubs/calls"
  check "postinst calls one tool only, with: $tools" [ "$(wc -l <"$stubs/calls")" -eq 1 ]
done
stubs=$scratch/stubs-present
stub "$stubs" useradd
check "postinst succeeds when the user exists" run_postinst "$stubs" 0
check "postinst leaves an existing user alone" [ ! -e "$stubs/calls" ]

if command -v systemd-analyze >/dev/null; then
  # Verify the packaged unit with its ExecStart pointed at the unpacked binary, so
  # that systemd finds the command; any complaint (unknown key, bad value) fails.
  # The drop-in beside it, as /etc/systemd/system/corvane.service.d/ would hold it.
  mkdir -p "$scratch/unit/corvane.service.d"
  sed "s|^ExecStart=/usr/bin/corvane|ExecStart=$root/usr/bin/corvane|" "$unit" >"$scratch/unit/corvane.service"
  sed "s|^ExecStart=/usr/bin/corvane|ExecStart=$root/usr/bin/corvane|" "$dropin" \
    >"$scratch/unit/corvane.service.d/socket-activation.conf"
  cp "$socket" "$scratch/unit/"
  if ! systemd-analyze verify --man=no "$scratch/unit/corvane.service" "$scratch/unit/corvane.socket" \
      >"$scratch/verify.log" 2>&1 ||
      grep -q . "$scratch/verify.log"; then
    cat "$scratch/verify.log" >&2
    fail "systemd-analyze verify complains about the units"
  fi
else
  echo "SKIP: systemd-analyze is not installed; the unit is not verified"
fi

# A plain install under another prefix, staged with DESTDIR.
inst=$scratch/install
DESTDIR=$inst cmake --install "$build" --prefix /opt/corvane >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }
check "installed binary" [ -x "$inst/opt/corvane/bin/corvane" ]
check "unit names the prefix" grep -qx 'ExecStart=/opt/corvane/bin/corvane --config=/etc/tamlo-exporter/corvane.yaml' \
  "$inst/opt/corvane/lib/systemd/system/corvane.service"
opt_exec=${socket_exec/\/usr\/bin/\/opt\/corvane\/bin}
check "the drop-in names the prefix" \
  grep -qxF "$opt_exec" "$inst/opt/corvane/share/doc/corvane/examples/systemd/socket-activation.conf"
check "the socket's comment names the prefix" \
  grep -qxF "#   $opt_exec" "$inst/opt/corvane/lib/systemd/system/corvane.socket"
check "the socket names the drop-in under the prefix" \
  grep -qF /opt/corvane/share/doc/corvane/examples/systemd/socket-activation.conf \
  "$inst/opt/corvane/lib/systemd/system/corvane.socket"
check "install carries the copyright statement of the package" \
  cmp -s "$inst/opt/corvane/share/doc/corvane/copyright" "$doc/copyright"
check "install carries the changelog" gzip -t "$inst/opt/corvane/share/doc/corvane/changelog.gz"
check "install carries the manual page" gzip -t "$inst/opt/corvane/share/man/man1/corvane.1.gz"
check "configuration at the path the binary reads" cmp -s "$inst/etc/tamlo-exporter/corvane.yaml" "$src/deploy/corvane.yaml"
echo "port: 9300" >"$inst/etc/tamlo-exporter/corvane.yaml"
DESTDIR=$inst cmake --install "$build" --prefix /opt/corvane >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "second cmake --install"; }
check "a second install keeps the edited configuration" grep -qx "port: 9300" "$inst/etc/tamlo-exporter/corvane.yaml"

end_checks
echo "package $(basename "$deb"): all checks passed"
