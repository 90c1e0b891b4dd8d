# linux/amd64: Debian's amd64, built by its g++-x86_64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(COUCOU_TRIPLET x86_64-linux-gnu)
set(COUCOU_DEBIAN_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
