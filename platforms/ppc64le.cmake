# linux/ppc64le: Debian's ppc64el, built by its g++-powerpc64le-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(COUCOU_TRIPLET powerpc64le-linux-gnu)
set(COUCOU_DEBIAN_ARCH ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
