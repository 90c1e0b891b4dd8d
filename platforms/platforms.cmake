# Every platform of platforms/list, when COUCOU_PLATFORMS is on: the
# host's is the coucou target; each other one is built by a CMake build
# of its own in build/NAME, with platforms/cross.cmake as its toolchain
# file, leaving build/NAME/coucou.  They all take their musl from one
# sysroot/ in this build tree, fetched once for all of them.

# NAME|IMAGE-PLATFORM|DEBIAN-ARCH|QEMU|CPU|PROGRAM|CALLS|WRITTEN, each but the host's
set(cross_platforms "")
set(cross_arches "")
set(image_platforms "")   # PLATFORM=PROGRAM, the host's first
set(names "")
table(rows list name,platform,arch,triplet,qemu,cpu,calls,written)
foreach(row IN LISTS rows)
	take(${row} name platform arch triplet qemu cpu calls written)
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
	list(APPEND cross_platforms
		"${name}|${platform}|${arch}|${qemu}|${cpu}|${program_${name}}|${calls}|${written}")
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
set(quiet sh ${PROJECT_SOURCE_DIR}/tools/quiet)
set(platform_targets coucou)
set(cross_dirs "")
foreach(entry IN LISTS cross_platforms)
	take(${entry} name platform arch qemu cpu program)
	ExternalProject_Add(coucou-${name}
		SOURCE_DIR ${PROJECT_SOURCE_DIR}
		BINARY_DIR ${PROJECT_BINARY_DIR}/${name}
		PREFIX ${PROJECT_BINARY_DIR}/platforms/${name}
		# Each step's output is in its log, shown only when it fails.
		CONFIGURE_COMMAND ${quiet} <LOG_DIR>/configure.log ${CMAKE_COMMAND} -G ${CMAKE_GENERATOR}
			-S <SOURCE_DIR> -B <BINARY_DIR> -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/platforms/cross.cmake
			-DCOUCOU_PLATFORM=${name}
			-DCOUCOU_SYSROOT=${sysroot} -DCOUCOU_CACHE=${COUCOU_CACHE} -DBUILD_TESTING=OFF
			-DCOUCOU_IMAGE_URL=${COUCOU_IMAGE_URL}
		BUILD_COMMAND ${quiet} <LOG_DIR>/build.log ${CMAKE_COMMAND} --build <BINARY_DIR> --target coucou
		BUILD_ALWAYS ON
		BUILD_BYPRODUCTS ${program}
		INSTALL_COMMAND ""
		DEPENDS sysroot)
	list(APPEND platform_targets coucou-${name})
	list(APPEND cross_dirs ${PROJECT_BINARY_DIR}/${name})
endforeach()
add_custom_target(platforms DEPENDS ${platform_targets})

# A Debian package for each platform, from its own build, into this
# build tree: coucou_VERSION_ARCH.deb.
set(deb_commands "")
foreach(dir IN ITEMS ${PROJECT_BINARY_DIR} ${cross_dirs})
	list(APPEND deb_commands COMMAND ${CMAKE_CPACK_COMMAND} -G DEB
		--config ${dir}/CPackConfig.cmake -B ${PROJECT_BINARY_DIR})
endforeach()
add_custom_target(debs ${deb_commands} DEPENDS ${platform_targets} VERBATIM)
