# Little-endian MIPS32 routers: static programs, run under qemu-mipsel on the build host.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake [-DZEL_SYSROOT=<dir>] ...
set(ZEL_TRIPLET mipsel-linux-gnu)
set(ZEL_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
