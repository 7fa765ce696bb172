#!/usr/bin/env bash
# Builds seednode for a MIPS router: one static program, nothing needed on the router.
#
#   scripts/build-mips.sh [mips|mipsel]      (default mips: big-endian)
#
# Output: build/<arch>-static/apps/seednode (stripped copy: .../seednode.stripped) and
# build/<arch>-static/seednode-qemu, which runs it here under qemu-user.
#
# Debian serves no mips architecture, and its mipsel development packages drift apart
# from the host's with every security update, so OpenSSL, json-c and curl are built from
# Debian's own source packages (apt-get source, release suite of this machine) into a
# sysroot under build/sysroot-<arch>. The sysroot is kept: a second run only rebuilds the
# project, until this script's library recipe changes.
#
# Environment: ZEL_JOBS (parallel jobs, default: all cores), BUILD_DIR (project build
# directory), ZEL_SYSROOT_DIR (sysroot), ZEL_DEBSRC_DIR (unpacked sources),
# ZEL_MIPS_BUILD_TYPE (default Release).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/steps.sh"

arch=${1:-mips}
case "$arch" in
  mips) triplet=mips-linux-gnu qemu=qemu-mips ;;
  mipsel) triplet=mipsel-linux-gnu qemu=qemu-mipsel ;;
  *) echo "usage: $0 [mips|mipsel]" >&2; exit 2 ;;
esac
jobs=${ZEL_JOBS:-$(nproc)}
sysroot=${ZEL_SYSROOT_DIR:-$top/build/sysroot-$arch}
debsrc=${ZEL_DEBSRC_DIR:-$top/build/debsrc}
build=${BUILD_DIR:-$top/build/$arch-static}
toolchain=$top/cmake/$triplet.cmake
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# dpkg-dev unpacks the source packages; perl runs OpenSSL's Configure.
step "$arch: deps" "$top/scripts/deps.sh" "g++-$triplet" qemu-user dpkg-dev perl make

launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi
cc="${launcher[*]} $triplet-gcc"
cc=${cc# }

# The three libraries' sources, from the release suite of the machine's own Debian
# archive (a private apt directory, so the machine's apt state stays as it is). The
# release suite, not the security one: the security suite's index may name source
# files it does not serve.
fetch_sources() {
  local codename apt=$debsrc/apt
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  python3 - "$codename" >"$apt/sources.list.d/release-src.sources" <<'PY'
import glob, re, sys
codename = sys.argv[1]
out = []
def emit(uri, signed):
    s = "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n" % (uri, codename)
    if signed:
        s += "Signed-By: %s\n" % signed
    if s not in out:
        out.append(s)
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        f = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            k, v = line.split(":", 1)
            f[k.strip().lower()] = v.strip()
        if f.get("enabled", "yes").lower() != "no" and codename in f.get("suites", "").split():
            for uri in f.get("uris", "").split():
                emit(uri, f.get("signed-by", ""))
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        w = line.split("#")[0].split()
        if len(w) < 3 or w[0] not in ("deb", "deb-src"):
            continue
        opts = ""
        if w[1].startswith("["):
            end = next(i for i, x in enumerate(w) if x.endswith("]"))
            opts, w = " ".join(w[1:end + 1]), [w[0]] + w[end + 1:]
        if len(w) >= 3 and w[2] == codename:
            m = re.search(r"signed-by=([^\s\]]+)", opts)
            emit(w[1], m.group(1) if m else "")
if not out:
    sys.exit("no Debian archive for the %s suite in the machine's apt sources" % codename)
print("\n".join(out), end="")
PY
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
              -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  rm -rf "$debsrc/src"
  mkdir -p "$debsrc/src"
  (cd "$debsrc/src" && for p in openssl json-c curl; do
     apt-get "${opts[@]}" source -qq "$p/$codename" >"../$p.unpack.log" 2>&1 ||
       { cat "../$p.unpack.log"; exit 1; }
   done)
  # Debian's curl source carries the GnuTLS and NSS flavours as its last two patches;
  # the OpenSSL flavour is built without them.
  local curl
  curl=$(find "$debsrc/src" -maxdepth 1 -type d -name 'curl-*')
  (cd "$curl" && for p in 99_nss 90_gnutls; do
     if grep -qx "$p.patch" debian/patches/series; then
       patch -R -p1 -s <"debian/patches/$p.patch"
     fi
   done)
  # The shipped configure scripts and Makefiles are used as they are: give every file
  # one time stamp, so that make never tries to run the autotools.
  local d stamp
  for d in "$debsrc"/src/*/; do
    stamp=$(date -r "$d/debian/changelog" +%Y%m%d%H%M.%S)
    find "$d" -exec touch -h -t "$stamp" {} +
  done
  touch "$debsrc/.complete"
}

srcdir() {  # package
  find "$debsrc/src" -maxdepth 1 -type d -name "$1-*" | head -1
}

# OpenSSL: the TLS client (HTTPS), certificate checks, MD5/SHA digests. Old or regional
# ciphers, protocols and features nothing here speaks are left out; no-asm because the
# assembler needs a newer MIPS than every router has. The router's certificates are
# found in /etc/ssl (certs/), as on Debian and OpenWrt.
build_openssl() {
  local b=$sysroot.build/openssl
  rm -rf "$b"
  mkdir -p "$b"
  (cd "$b" && CC="$cc" AR=$triplet-ar RANLIB=$triplet-ranlib \
    perl "$(srcdir openssl)/Configure" linux-mips32 --prefix="$sysroot" --libdir=lib \
      --openssldir=/etc/ssl \
      no-asm no-shared no-module no-tests no-engine no-dso no-legacy \
      no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-sctp no-psk no-srp no-nextprotoneg \
      no-comp no-cms no-ts no-cmp no-ct no-ocsp no-rfc3779 no-gost no-ui-console \
      no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-camellia no-seed no-aria \
      no-sm2 no-sm3 no-sm4 no-whirlpool no-md4 no-rmd160 no-blake2 no-siphash no-ocb \
      no-des no-dsa no-ec2m no-scrypt no-afalgeng no-devcryptoeng no-padlockeng \
      >configure.log 2>&1 || { cat configure.log; return 1; })
  make -C "$b" -s -j "$jobs" build_libs >"$b/make.log" 2>&1 || { tail -40 "$b/make.log"; return 1; }
  make -C "$b" -s install_dev >"$b/install.log" 2>&1 || { tail -40 "$b/install.log"; return 1; }
}

build_jsonc() {
  local b=$sysroot.build/json-c
  rm -rf "$b"
  cmake -S "$(srcdir json-c)" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_C_COMPILER_LAUNCHER="${launcher[*]}" \
    -DCMAKE_INSTALL_PREFIX="$sysroot" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_APPS=OFF \
    -DDISABLE_WERROR=ON >"$b.configure.log" 2>&1 || { cat "$b.configure.log"; return 1; }
  cmake --build "$b" -j "$jobs" >"$b.make.log" 2>&1 || { tail -40 "$b.make.log"; return 1; }
  cmake --install "$b" >/dev/null
}

# curl: the library only, HTTP and HTTPS (OpenSSL), no compression or other helpers.
# libcrypto on MIPS32 needs libatomic (LIBS), also in the checks configure makes.
build_curl() {
  local b=$sysroot.build/curl
  rm -rf "$b"
  mkdir -p "$b"
  (cd "$b" && CC="$cc" AR=$triplet-ar RANLIB=$triplet-ranlib LIBS=-latomic \
    PKG_CONFIG_LIBDIR="$sysroot/lib/pkgconfig" PKG_CONFIG_PATH= \
    "$(srcdir curl)/configure" --host="$triplet" --prefix="$sysroot" --libdir="$sysroot/lib" \
      --disable-shared --enable-static --with-openssl="$sysroot" \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
      --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
      --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth \
      --disable-aws --disable-dependency-tracking \
      --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
      --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-librtmp \
      --without-libssh2 --without-libssh --without-libgsasl \
      >configure.log 2>&1 || { tail -60 configure.log; return 1; })
  make -C "$b/lib" -j "$jobs" >"$b/make.log" 2>&1 || { tail -40 "$b/make.log"; return 1; }
  { make -C "$b/lib" install && make -C "$b/include" install &&
    make -C "$b" install-pkgconfigDATA; } >"$b/install.log" 2>&1 || { tail -40 "$b/install.log"; return 1; }
}

build_sysroot() {
  rm -rf "$sysroot" "$sysroot.build"
  step "$arch sysroot: openssl" build_openssl
  step "$arch sysroot: json-c" build_jsonc
  step "$arch sysroot: curl" build_curl
  rm -rf "$sysroot.build"
}

# The sysroot is rebuilt when the recipe above or the toolchain file changes.
recipe=$( { declare -f fetch_sources build_openssl build_jsonc build_curl;
            cat "$toolchain" "$top/cmake/mips-common.cmake"; echo "$triplet"; } | sha256sum | cut -c1-16)
if [ "$(cat "$sysroot/.recipe" 2>/dev/null)" != "$recipe" ]; then
  if [ ! -f "$debsrc/.complete" ]; then
    step "sysroot: sources" fetch_sources
  fi
  build_sysroot
  echo "$recipe" >"$sysroot/.recipe"
fi

configure() {
  # The cache keeps the library paths it found: a build last configured against another
  # (or a rebuilt) sysroot finds them again.
  local found="$recipe $sysroot"
  if [ "$(cat "$build/.sysroot" 2>/dev/null)" != "$found" ]; then
    rm -f "$build/CMakeCache.txt"
  fi
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${ZEL_MIPS_BUILD_TYPE:-Release}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZEL_SYSROOT="$sysroot" -DZEL_BUILD_TESTS=OFF >/dev/null &&
    echo "$found" >"$build/.sysroot"
}
step "$arch seednode: configure" configure
step "$arch seednode: build" cmake --build "$build" -j "$jobs" --target seednode
$triplet-strip -o "$build/apps/seednode.stripped" "$build/apps/seednode"

# The e2e lab tests start seednode by the path in ZEL_SEEDNODE; here that path is a
# script that starts it under qemu-user (no binfmt handler is registered on these
# machines). A copy of the script elsewhere (a test installing "the program" under
# another name) puts a copy of the program beside itself, named after itself plus a
# suffix: the program finds its log directory from the start of its own path, which
# under qemu is the path of the binary qemu runs.
wrapper=$build/seednode-qemu
cat >"$wrapper" <<EOF
#!/bin/sh
program='$build/apps/seednode'
me=\$(readlink -f "\$0")
if [ "\$me" != '$wrapper' ]; then
    copy="\$me.$arch"
    [ -e "\$copy" ] || cp "\$program" "\$copy"
    program=\$copy
fi
exec $qemu "\$program" "\$@"
EOF
chmod +x "$wrapper"
ls -l "$build/apps/seednode" "$build/apps/seednode.stripped"
