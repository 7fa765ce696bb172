# Shared part of the MIPS toolchain files: Debian's cross compiler (g++-<triplet>) and
# its C library, plus ZEL_SYSROOT, the prefix where scripts/build-mips.sh installs the
# static OpenSSL, json-c and curl. Programs link fully static: a router has none of
# these libraries, nor necessarily the C library they were built against.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER ${ZEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_TRIPLET}-g++)

# try_compile projects read this file again; they see the sysroot only if passed on.
set(ZEL_SYSROOT "" CACHE PATH "Prefix of the libraries built for the target (scripts/build-mips.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_TRIPLET})
if(ZEL_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZEL_SYSROOT})
  # pkg-config (json-c, curl) must see the target's .pc files, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ZEL_SYSROOT}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# MIPS32 has no 64-bit atomic instructions: gcc calls libatomic for them, and so does
# the static libcrypto. The standard libraries come last on every link line, after
# every archive that may need it.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "" FORCE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU})
