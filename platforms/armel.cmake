# linux/arm/v5 and linux/arm/v6: Debian's armel, built by its g++-arm-linux-gnueabi.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(COUCOU_TRIPLET arm-linux-gnueabi)
set(COUCOU_DEBIAN_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
