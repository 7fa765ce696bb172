#!/usr/bin/env bash
# Builds the static deliverables: seednode for a MIPS router, or fleetprobe for an
# x86-64 edge box; one static program each, nothing needed on the device.
#
#   scripts/build-mips.sh [mips|mipsel|x86_64]      (default mips: big-endian)
#
# Output for mips and mipsel: build/<arch>-static/apps/seednode (stripped copy:
# .../seednode.stripped) and build/<arch>-static/seednode-qemu, which runs it here under
# qemu-user. For x86_64: build/x86_64-static/apps/fleetprobe (and fleetprobe.stripped).
#
# Debian serves no mips architecture, and its mipsel development packages drift apart
# from the host's with every security update, so OpenSSL, json-c and curl (and zlib for
# fleetprobe) are built from Debian's own source packages (apt-get source, release suite
# of this machine) into a sysroot under build/sysroot-<arch>; x86_64 does the same, so
# that only what the program uses is linked in, never the machine's own development
# libraries. The sysroot is kept: a second run only rebuilds the project, until this
# script's library recipe changes.
#
# Environment: ZEL_JOBS (parallel jobs, default: all cores), BUILD_DIR (project build
# directory), ZEL_SYSROOT_DIR (sysroot), ZEL_DEBSRC_DIR (unpacked sources),
# ZEL_MIPS_BUILD_TYPE (default Release).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/steps.sh"

arch=${1:-mips}
# program: what is built; zlib: whether curl inflates compressed bodies, ftp: whether it
# speaks ftp (both fleetprobe's: its probe items).
case "$arch" in
  mips) triplet=mips-linux-gnu qemu=qemu-mips program=seednode zlib=0 ftp=0
        toolchain=$top/cmake/$triplet.cmake ossl_target=linux-mips32 ossl_asm=no-asm ;;
  mipsel) triplet=mipsel-linux-gnu qemu=qemu-mipsel program=seednode zlib=0 ftp=0
          toolchain=$top/cmake/$triplet.cmake ossl_target=linux-mips32 ossl_asm=no-asm ;;
  x86_64) triplet=x86_64-linux-gnu qemu= program=fleetprobe zlib=1 ftp=1
          toolchain=$top/cmake/x86_64-static.cmake ossl_target=linux-x86_64 ossl_asm= ;;
  *) echo "usage: $0 [mips|mipsel|x86_64]" >&2; exit 2 ;;
esac
jobs=${ZEL_JOBS:-$(nproc)}
sysroot=${ZEL_SYSROOT_DIR:-$top/build/sysroot-$arch}
debsrc=${ZEL_DEBSRC_DIR:-$top/build/debsrc}
build=${BUILD_DIR:-$top/build/$arch-static}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# dpkg-dev unpacks the source packages; perl runs OpenSSL's Configure.
if [ -n "$qemu" ]; then
  step "$arch: deps" "$top/scripts/deps.sh" "g++-$triplet" qemu-user dpkg-dev perl make
else
  step "$arch: deps" "$top/scripts/deps.sh" dpkg-dev perl make
fi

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
  (cd "$debsrc/src" && for p in openssl json-c curl zlib; do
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
# ciphers, protocols and features nothing here speaks are left out; no-asm on MIPS
# because the assembler needs a newer MIPS than every router has. The device's
# certificates are found in /etc/ssl (certs/), as on Debian and OpenWrt.
build_openssl() {
  local b=$sysroot.build/openssl
  rm -rf "$b"
  mkdir -p "$b"
  (cd "$b" && CC="$cc" AR=$triplet-ar RANLIB=$triplet-ranlib \
    perl "$(srcdir openssl)/Configure" "$ossl_target" --prefix="$sysroot" --libdir=lib \
      --openssldir=/etc/ssl \
      $ossl_asm no-shared no-module no-tests no-engine no-dso no-legacy \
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

# zlib (fleetprobe): inflating compressed replies in curl.
build_zlib() {
  local b=$sysroot.build/zlib
  rm -rf "$b"
  cp -a "$(srcdir zlib)" "$b"
  (cd "$b" && CC="$cc" AR=$triplet-ar RANLIB=$triplet-ranlib CFLAGS="-O2 -fPIC" \
    ./configure --static --prefix="$sysroot" --libdir="$sysroot/lib" \
      >configure.log 2>&1 || { cat configure.log; exit 1; })
  make -C "$b" -j "$jobs" libz.a >"$b/make.log" 2>&1 || { tail -40 "$b/make.log"; return 1; }
  make -C "$b" install >"$b/install.log" 2>&1 || { tail -40 "$b/install.log"; return 1; }
}

# curl: the library only, HTTP and HTTPS (OpenSSL), no other helpers; zlib and FTP only
# for fleetprobe. libcrypto on MIPS32 needs libatomic (LIBS), also in the checks configure
# makes.
build_curl() {
  local b=$sysroot.build/curl libs=-latomic with_zlib=--without-zlib with_ftp=--disable-ftp
  if [ "$zlib" = 1 ]; then with_zlib=--with-zlib="$sysroot"; fi
  if [ "$ftp" = 1 ]; then with_ftp=--enable-ftp; fi
  if [ -z "$qemu" ]; then libs=; fi
  rm -rf "$b"
  mkdir -p "$b"
  (cd "$b" && CC="$cc" AR=$triplet-ar RANLIB=$triplet-ranlib LIBS=$libs \
    PKG_CONFIG_LIBDIR="$sysroot/lib/pkgconfig" PKG_CONFIG_PATH= \
    "$(srcdir curl)/configure" --host="$triplet" --prefix="$sysroot" --libdir="$sysroot/lib" \
      --disable-shared --enable-static --with-openssl="$sysroot" \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
      "$with_ftp" --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
      --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
      --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth \
      --disable-aws --disable-dependency-tracking \
      "$with_zlib" --without-brotli --without-zstd --without-libidn2 --without-libpsl \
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
  if [ "$zlib" = 1 ]; then step "$arch sysroot: zlib" build_zlib; fi
  step "$arch sysroot: curl" build_curl
  rm -rf "$sysroot.build"
}

# The sysroot is rebuilt when the recipe above or the toolchain file changes.
recipe=$( { declare -f fetch_sources build_openssl build_jsonc build_curl; echo "ftp=$ftp";
            if [ "$zlib" = 1 ]; then declare -f build_zlib; fi
            cat "$toolchain" "$top/cmake/mips-common.cmake"; echo "$triplet"; } | sha256sum | cut -c1-16)
if [ "$(cat "$sysroot/.recipe" 2>/dev/null)" != "$recipe" ]; then
  # Sources unpacked by an older recipe may lack zlib's.
  if [ ! -f "$debsrc/.complete" ] || [ -z "$(srcdir zlib 2>/dev/null)" ]; then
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
step "$arch $program: configure" configure
step "$arch $program: build" static_build "$arch $program" \
  cmake --build "$build" -j "$jobs" --target "$program"
$triplet-strip -o "$build/apps/$program.stripped" "$build/apps/$program"
if [ -z "$qemu" ]; then
  ls -l "$build/apps/$program" "$build/apps/$program.stripped"
  exit 0
fi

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
