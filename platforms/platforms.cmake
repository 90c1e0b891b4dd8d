# Every platform of platforms/list, when COUCOU_PLATFORMS is on: the
# host's is the coucou target; each other one is built by a CMake build
# of its own in build/NAME, with platforms/NAME.cmake as its toolchain
# file, leaving build/NAME/coucou.  They all take their musl from one
# sysroot/ in this build tree, fetched once for all of them.

file(STRINGS ${PROJECT_SOURCE_DIR}/platforms/list platform_lines REGEX "^[a-z]")
set(cross_platforms "")   # NAME|IMAGE-PLATFORM|DEBIAN-ARCH|QEMU|CPU|PROGRAM, each but the host's
set(cross_arches "")
set(image_platforms "")   # PLATFORM=PROGRAM, the host's first
set(names "")
foreach(line IN LISTS platform_lines)
	string(REGEX MATCHALL "[^ \t]+" f "${line}")
	list(GET f 0 name)
	list(GET f 1 platform)
	list(GET f 2 arch)
	list(GET f 3 triplet)
	list(GET f 4 qemu)
	list(GET f 5 cpu)
	# A build that serves a second platform is built once.
	if(name IN_LIST names)
		list(APPEND image_platforms ${platform}=${program_${name}})
		continue()
	endif()
	list(APPEND names ${name})
	if(triplet STREQUAL target_triple)
		set(host_platform ${platform})
		set(program_${name} $<TARGET_FILE:coucou>)
		list(PREPEND image_platforms ${platform}=${program_${name}})
		continue()
	endif()
	set(program_${name} ${PROJECT_BINARY_DIR}/${name}/coucou)
	list(APPEND cross_arches ${arch})
	list(APPEND cross_platforms "${name}|${platform}|${arch}|${qemu}|${cpu}|${program_${name}}")
	list(APPEND image_platforms ${platform}=${program_${name}})
endforeach()

set(sysroot ${PROJECT_BINARY_DIR}/sysroot)
add_custom_command(OUTPUT ${sysroot}/fetched
	COMMAND sh ${PROJECT_SOURCE_DIR}/platforms/sysroot.sh ${sysroot} ${COUCOU_CACHE} ${cross_arches}
	COMMAND ${CMAKE_COMMAND} -E touch ${sysroot}/fetched
	DEPENDS ${PROJECT_SOURCE_DIR}/platforms/sysroot.sh ${PROJECT_SOURCE_DIR}/platforms/musl-from-source.sh
		${PROJECT_SOURCE_DIR}/tools/fetch
	VERBATIM)
add_custom_target(sysroot DEPENDS ${sysroot}/fetched)

include(ExternalProject)
set(platform_targets coucou)
set(cross_dirs "")
foreach(entry IN LISTS cross_platforms)
	string(REPLACE "|" ";" f "${entry}")
	list(GET f 0 name)
	list(GET f 5 program)
	ExternalProject_Add(coucou-${name}
		SOURCE_DIR ${PROJECT_SOURCE_DIR}
		BINARY_DIR ${PROJECT_BINARY_DIR}/${name}
		PREFIX ${PROJECT_BINARY_DIR}/platforms/${name}
		CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/platforms/${name}.cmake
			-DCOUCOU_SYSROOT=${sysroot} -DCOUCOU_CACHE=${COUCOU_CACHE} -DBUILD_TESTING=OFF
		BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target coucou
		BUILD_ALWAYS ON
		BUILD_BYPRODUCTS ${program}
		INSTALL_COMMAND ""
		DEPENDS sysroot
		LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
	list(APPEND platform_targets coucou-${name})
	list(APPEND cross_dirs ${PROJECT_BINARY_DIR}/${name})
endforeach()
add_custom_target(platforms DEPENDS ${platform_targets})

# A Debian package for each platform, from its own build, into this
# build tree: coucou_VERSION_ARCH.deb, under the umask that make deb sets.
set(deb_commands "")
foreach(dir IN ITEMS ${PROJECT_BINARY_DIR} ${cross_dirs})
	list(APPEND deb_commands COMMAND sh -c [[umask 022 && exec "$@"]] sh ${CMAKE_CPACK_COMMAND} -G DEB
		--config ${dir}/CPackConfig.cmake -B ${PROJECT_BINARY_DIR})
endforeach()
add_custom_target(debs ${deb_commands} DEPENDS ${platform_targets} VERBATIM)
