# linux/arm64: Debian's arm64, built by its g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(COUCOU_TRIPLET aarch64-linux-gnu)
set(COUCOU_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
