# linux/arm/v7: Debian's armhf, built by its g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(COUCOU_TRIPLET arm-linux-gnueabihf)
set(COUCOU_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
