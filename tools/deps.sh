#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the reliability runs need, when
# they are missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

# One package a line, so that additions from several branches merge cleanly.
packages=(
  cmake
  make
  pkg-config
  g++
  clang-14
  libclang-rt-14-dev
  llvm-14
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libcli11-dev
  libfmt-dev
  valgrind
  python3
  libboost-dev
  libdeflate-dev
  libedit-dev
  libsnmp-dev
  snmpd
  snmp
  snmptrapd
  prometheus
  prometheus-snmp-exporter
  prometheus-alertmanager
  victoria-metrics
  nagios4-core
  python3-yaml
  iproute2
  curl
  dpkg-dev
  debhelper
  file
  lintian
  man-db
  groff-base
  smitools
  collectd-core
  libsystemd-dev
  systemd
  chromium
  ninja-build
  tmux
  pybind11-dev
  python3-dev
  python3-pytest
)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
((EUID == 0)) || sudo=(sudo)
echo "installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
