# linux/riscv64: Debian's riscv64, built by its g++-riscv64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(COUCOU_TRIPLET riscv64-linux-gnu)
set(COUCOU_DEBIAN_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
