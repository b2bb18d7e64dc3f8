#!/usr/bin/env bash
# Installs every Debian package VX_Msg_Service needs to build, test and run: the toolchain,
# the libraries, Firebird 3 (embedded engine and server) and MariaDB.
# Idempotent: when everything is present it prints nothing and returns at once.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config make clang-format git
  # test and benchmark frameworks; clang and libFuzzer for the fuzz targets (scripts/fuzz.sh)
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang-14 libfuzzer-14-dev
  # libraries
  libboost-dev libsimpleini-dev libpugixml-dev libssl-dev openssl libcurl4-openssl-dev
  libsystemd-dev nlohmann-json3-dev libcpp-httplib-dev ca-certificates
  # the metrics endpoint (pull exposer), and the Prometheus server and promtool for its tests
  prometheus-cpp-dev prometheus
  # Firebird 3: client library, embedded engine, headers, tools and the server binary
  libfbclient2 firebird-dev firebird3.0-server-core firebird3.0-utils firebird3.0-server
  # MariaDB: server and Connector/C
  mariadb-server mariadb-client libmariadb-dev
  # tools used by scripts and tests; valgrind for scripts/memcheck.sh
  procps iproute2 curl valgrind
  # the build's check of the folder layers (scripts/check-layers.py)
  python3
  # the Debian package and its unit: dpkg-shlibdeps for CPack, systemd-analyze, useradd
  dpkg-dev systemd passwd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run this script as root (or with sudo) to install them" >&2
  exit 1
fi

echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Service starts are refused on build machines and containers; the packages must install anyway.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  created_policy=1
fi
trap '[ $created_policy -eq 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
