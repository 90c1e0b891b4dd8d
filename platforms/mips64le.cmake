# linux/mips64le: Debian's mips64el, built by its g++-mips64el-linux-gnuabi64.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(COUCOU_TRIPLET mips64el-linux-gnuabi64)
set(COUCOU_DEBIAN_ARCH mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
