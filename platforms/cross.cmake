# The toolchain file of every cross build: the platform is the row of
# platforms/list named by COUCOU_PLATFORM (cmake -DCOUCOU_PLATFORM=NAME
# --toolchain platforms/cross.cmake).  Debian's cross compilers are
# TRIPLET-g++; musl for the platform is fetched into the build tree at
# configure time (see CMakeLists.txt).
if(NOT COUCOU_PLATFORM)
	message(FATAL_ERROR "a cross build names its platform: -DCOUCOU_PLATFORM=NAME, a name of platforms/list")
endif()
# CMake's test projects read this file too, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COUCOU_PLATFORM)
include(${CMAKE_CURRENT_LIST_DIR}/table.cmake)
table(rows list triplet,arch,processor name=${COUCOU_PLATFORM})
if(NOT rows)
	message(FATAL_ERROR "${COUCOU_PLATFORM} is not a name of platforms/list")
endif()
list(GET rows 0 row)
take(${row} COUCOU_TRIPLET COUCOU_DEBIAN_ARCH CMAKE_SYSTEM_PROCESSOR)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COUCOU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COUCOU_TRIPLET}-g++)
# The platform's own binutils, said here: CMake would otherwise keep the
# host's, found by a first configure that had no cross compiler yet.
foreach(tool IN ITEMS ar ranlib nm objcopy objdump readelf strip)
	string(TOUPPER ${tool} variable)
	set(CMAKE_${variable} ${COUCOU_TRIPLET}-${tool} CACHE FILEPATH "the platform's ${tool}" FORCE)
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
