# linux/s390x: Debian's s390x, built by its g++-s390x-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(COUCOU_TRIPLET s390x-linux-gnu)
set(COUCOU_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
