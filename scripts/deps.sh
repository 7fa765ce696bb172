#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail
# pkgconf: CMake finds json-c through pkg-config. util-linux, mount and iproute2: the
# namespace runner (tests/lab/netns-run). setpriv (util-linux) drops root in its checks.
# ffmpeg: the live test encodes its H.264/AAC clip at test time.
# nginx and openssl: the probe tests' HTTP targets and the live test's clip server, https
# with a certificate made at test time; nginx also serves fleetprobe's HTTP client tests
# (a private configuration on loopback) and fronts the speed-test service of the lab.
# python3-pyftpdlib: the FTP server of the probe tests' ftp targets (anonymous, read-only,
# on loopback in the lab namespace).
pkgs=(build-essential cmake ninja-build pkgconf googletest libgtest-dev libgmock-dev
      libssl-dev libcurl4-openssl-dev libjson-c-dev python3 iproute2
      util-linux mount ccache clang libclang-rt-dev ffmpeg nginx openssl python3-pyftpdlib "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then echo "need root to install packages" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
