#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing corvane need.
# Idempotent and quick when everything is present. Never installs recommended
# packages: the Prometheus server package recommends another host metrics program,
# which must not end up on a machine where corvane is tested.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  libboost-dev libfmt-dev libyaml-cpp-dev libre2-dev
  libprotobuf-dev protobuf-compiler zlib1g-dev libzstd-dev nlohmann-json3-dev
  # tests, fuzzing, sanitizers, static checks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-tidy clang-format
  # real peers in tests
  prometheus iproute2 curl procps
  # a real browser for the landing page test (headless)
  chromium
)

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

# No other metrics exporter may come along with the Prometheus server.
if dpkg-query -W -f='${Package} ${Status}\n' 'prometheus-*' 2>/dev/null |
    grep 'install ok installed' | grep -q -- '-exporter '; then
  echo "install-deps: a Prometheus exporter package is installed; remove it" >&2
  exit 1
fi
