# What every cross build has in common; each platform's toolchain file
# sets COUCOU_TRIPLET (the gcc triplet of its Debian cross compiler),
# COUCOU_DEBIAN_ARCH and CMAKE_SYSTEM_PROCESSOR, then includes this.
# Debian's cross compilers are g++-TRIPLET; musl for the platform is
# fetched into the build tree at configure time (see CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COUCOU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COUCOU_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
