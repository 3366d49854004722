#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, but only
# when one of them is missing, so repeated runs stay fast and offline.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libc-ares-dev libsqlite3-dev nlohmann-json3-dev libpugixml-dev
  libfmt-dev libboost-stacktrace-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 sqlite3 curl openssl faketime logrotate python3-h2 libfaketime clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16 clang-format-16 clang-tidy-16
  systemd rpm lintian devscripts strace time scdoc
  python3-cryptography python3-aiosmtpd chromium
  prometheus prometheus-node-exporter
  clickhouse-server clickhouse-client libmicrohttpd-dev libicu-dev zlib1g-dev zookeeper libgnutls28-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # No service may start by itself on install (clickhouse-server's would take
  # its ports and the real /var): a policy that refuses every start, for the
  # time of this install only, unless the machine already has one.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
