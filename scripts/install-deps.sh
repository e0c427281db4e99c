#!/usr/bin/env bash
# Installs the Debian 12 packages of one set:
#   build  what compiling, installing, packaging and running corvane needs;
#   test   the build set plus what the tests, fuzzing, sanitizers and static checks need
#          (the default, so that `make test` on a fresh machine has everything).
# Idempotent and quick when everything is present. Never installs recommended
# packages: the Prometheus server package recommends another host metrics program,
# which must not end up on a machine where corvane is tested.
#
# usage: install-deps.sh [--list] [build|test]
#   --list  print the packages of the set, one per line, and install nothing.
set -euo pipefail

# One package per line: adding one to a set is adding one line.
build_packages=(
  cmake
  ninja-build
  g++
  make
  pkg-config
  libboost-dev
  libfmt-dev
  libyaml-cpp-dev
  libre2-dev
  libprotobuf-dev
  protobuf-compiler
  zlib1g-dev
  libzstd-dev
  nlohmann-json3-dev
  # TLS and password hashes of the web configuration
  libssl-dev
  libcrypt-dev
  # make package: cpack finds the shared-library dependencies with these
  dpkg-dev
  file
  # make install and make package: the copyright statement (scripts/gen-copyright.py)
  python3
)

test_packages=(
  # unit tests and benchmarks
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # fuzzing, sanitizers, static checks
  clang
  libclang-rt-14-dev
  clang-tidy
  clang-format
  # lint of the shell and Python scripts (scripts/check-scripts.sh)
  shellcheck
  pyflakes3
  # real peers in tests; the simulated fleet's script reads and writes their YAML
  prometheus
  python3-yaml
  iproute2
  # ethtool -S and -i: the judges of the driver statistics
  ethtool
  curl
  procps
  # a real browser for the landing page test (headless)
  chromium
  # lexgrog and man for the manual page tests
  man-db
  # TLS and basic-auth clients: htpasswd for bcrypt hashes, openssl s_client,
  # and testssl.sh for the TLS review
  apache2-utils
  openssl
  testssl.sh
  # system-call traces: the device filter test shows that excluded devices cost no sysfs opens
  strace
)

usage() {
  echo "usage: $0 [--list] [build|test]" >&2
  exit 2
}

list=false
set_name="test"
for arg in "$@"; do
  case $arg in
    --list) list=true ;;
    build | test) set_name=$arg ;;
    *) usage ;;
  esac
done

packages=("${build_packages[@]}")
if [ "$set_name" = test ]; then packages+=("${test_packages[@]}"); fi

if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# No other metrics exporter may come along with the Prometheus server (or with
# anything else either set installs).
if dpkg-query -W -f='${Package} ${Status}\n' 'prometheus-*' 2>/dev/null |
    grep 'install ok installed' | grep -q -- '-exporter '; then
  echo "install-deps: a Prometheus exporter package is installed; remove it" >&2
  exit 1
fi
