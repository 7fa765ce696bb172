#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh [extra-package ...]
# A first install takes minutes: each step (package lists, download, install) says what it
# does and how far it is, a line at each tenth of the packages (a line redrawn in place on
# a terminal). apt's full output goes to a log, shown in part when a step fails.
set -euo pipefail
# clang-format-14: the format check (scripts/check-format.sh) runs this version by name, so
# that another clang-format cannot read the same .clang-format differently.
# pkgconf: CMake finds json-c through pkg-config. util-linux, mount and iproute2: the
# namespace runner (tests/lab/netns-run). setpriv (util-linux) drops root in its checks.
# ffmpeg: the live test encodes its H.264/AAC clip at test time.
# nginx and openssl: the probe tests' HTTP targets and the live test's clip server, https
# with a certificate made at test time; nginx also serves fleetprobe's HTTP client tests
# (a private configuration on loopback) and fronts the speed-test service of the lab.
# python3-pyftpdlib: the FTP server of the probe tests' ftp targets (anonymous, read-only,
# on loopback in the lab namespace).
# curl (the program, not only the library): the command thread's debug-log upload runs it,
# and its lab test with it; tar and gzip, which pack the logs, are essential packages.
pkgs=(build-essential cmake ninja-build pkgconf googletest libgtest-dev libgmock-dev
      libssl-dev libcurl4-openssl-dev libjson-c-dev python3 iproute2
      util-linux mount ccache clang libclang-rt-dev clang-format-14 ffmpeg nginx openssl python3-pyftpdlib
      curl "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "deps: missing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then echo "need root to install packages" >&2; exit 1; fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/deps-apt.XXXXXX.log")
apt_opts=(-y -q --no-install-recommends -o Dpkg::Use-Pty=0)

# Runs a step's command with its output in the log; on failure, the log's last lines.
logged() {  # what command...
  local what=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "deps: $what failed; the last lines of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

# Counts the lines of apt's output on stdin that start with PREFIX against TOTAL, for each
# VERB PREFIX pair given (dpkg unpacks nearly every package before it sets any up, so the
# install counts both): a line at each tenth (every line, redrawn in place, on a
# terminal). Everything goes to the log.
progress() {  # total verb prefix [verb prefix]
  local total=$1 line i n told
  shift
  local -a verbs=() prefixes=() counts=() tolds=()
  while [ $# -gt 0 ]; do
    verbs+=("$1"); prefixes+=("$2"); counts+=(0); tolds+=(0)
    shift 2
  done
  local last=-1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    for i in "${!prefixes[@]}"; do
      case $line in "${prefixes[$i]}"*) ;; *) continue ;; esac
      n=$((counts[i] + 1))
      counts[i]=$n
      if [ -t 1 ]; then
        [ "$last" -ge 0 ] && [ "$last" != "$i" ] && echo
        printf '\rdeps: %s %d of %d packages' "${verbs[$i]}" "$n" "$total"
        last=$i
      else
        told=$((n * 10 / (total > 0 ? total : 1)))
        if [ "$told" -gt "${tolds[$i]}" ] || [ "$n" = "$total" ]; then
          tolds[i]=$told
          echo "deps: ${verbs[$i]} $n of $total packages"
        fi
      fi
      break
    done
  done
  [ -t 1 ] && [ "$last" -ge 0 ] && echo
  return 0
}

# Runs apt-get with its stdout counted by progress; apt's status is the step's.
counted() {  # what total "verb prefix [verb prefix]" apt-args...
  local what=$1 total=$2 rc=0
  local -a pairs
  read -r -a pairs <<<"$3"
  shift 3
  apt-get "$@" 2>&1 | progress "$total" "${pairs[@]}" || rc=$?
  [ "$rc" = 0 ] && return 0
  echo "deps: $what failed; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

echo "deps: updating the package lists (apt-get update)"
logged "apt-get update" apt-get update -q
# What the install brings: the packages with their dependencies, and what is still to
# download (the archives not in apt's cache yet) with its size.
plan=$(apt-get install -s "${apt_opts[@]}" "${missing[@]}" 2>>"$log") || {
  echo "deps: apt cannot install ${missing[*]}; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}
total=$(grep -c '^Inst ' <<<"$plan" || true)
uris=$(apt-get install --print-uris -qq "${apt_opts[@]}" "${missing[@]}" 2>>"$log" |
       grep "^'" || true)
fetch=$(grep -c . <<<"$uris" || true)
bytes=$(awk '{s += $3} END {print s + 0}' <<<"$uris")
echo "deps: $total packages to install with their dependencies," \
     "$fetch to download ($((bytes / 1048576)) MiB); apt's output: $log"
if [ "$fetch" -gt 0 ]; then
  echo "deps: downloading"
  counted "the download" "$fetch" "downloaded Get:" install --download-only \
    "${apt_opts[@]}" "${missing[@]}"
fi
echo "deps: installing"
counted "the install" "$total" "unpacked Unpacking configured Setting" install "${apt_opts[@]}" \
  "${missing[@]}"
rm -f "$log"
echo "deps: installed ${missing[*]}"
