# Big-endian MIPS32 routers: static programs, run under qemu-mips on the build host.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake [-DZEL_SYSROOT=<dir>] ...
set(ZEL_TRIPLET mips-linux-gnu)
set(ZEL_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
