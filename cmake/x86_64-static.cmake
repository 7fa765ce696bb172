# x86-64 edge boxes: fleetprobe as one static program, built by the machine's own
# compiler against the static OpenSSL, json-c, zlib and curl that
# scripts/build-mips.sh x86_64 installs in ZEL_SYSROOT. Nothing of the build
# machine's development libraries is linked in; a box needs none of them.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-static.cmake -DZEL_SYSROOT=<dir> ...
set(CMAKE_C_COMPILER x86_64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)

# try_compile projects read this file again; they see the sysroot only if passed on.
set(ZEL_SYSROOT "" CACHE PATH "Prefix of the static libraries (scripts/build-mips.sh x86_64)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_SYSROOT)
if(ZEL_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${ZEL_SYSROOT})
  # pkg-config (json-c, curl) must see the sysroot's .pc files, never the machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ZEL_SYSROOT}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
