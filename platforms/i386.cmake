# linux/386: Debian's i386, built by its g++-i686-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(COUCOU_TRIPLET i686-linux-gnu)
set(COUCOU_DEBIAN_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
