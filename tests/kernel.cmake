# Every platform's behaviour on real kernels, Debian's, each booted by
# qemu-system as platforms/kernels says: ctest -L kernel, one test for each
# platform and kernel, kernel.PLATFORM.linux-SERIES (also under the
# platform's label).  Each runs the behaviour rows that a machine can
# show, built for the platform from the same source, and then the
# program as the machine's PID 1 (tests/kernel/boot.sh).

# A kernel that no platform is tested on is neither fetched nor installed for.
script_test(NAME kernel.one_no_platform_names_is_neither_fetched_nor_installed TIMEOUT 120
	LABELS kernel platforms SCRIPT kernel/follows-list.sh ARGS ${PROJECT_SOURCE_DIR} ${COUCOU_CACHE})

find_path(GTEST_SOURCE src/gtest-all.cc PATHS /usr/src/googletest/googletest NO_DEFAULT_PATH)
if(NOT GTEST_SOURCE)
	skipped_test(kernel.not_tested "GoogleTest's sources are missing, so no platform is tested on a \
kernel; install them with: apt-get install libgtest-dev" LABELS kernel)
	return()
endif()

# The rows that need what only the host has: the file's headers
# (readelf), the traces of the plain run and of a write stuck for ever
# (strace), the oldest CPU (qemu-user).  They run on the host.
set(vm_rows "-binary*:plain_run.*:write/stuck.*")

# The kernels and busybox, fetched once into the verified cache.
set(kernels ${PROJECT_BINARY_DIR}/kernels)
add_custom_command(OUTPUT ${kernels}/fetched
	COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/kernel/fetch-kernels.sh ${PROJECT_SOURCE_DIR}/tools/fetch
		${COUCOU_CACHE} ${kernels} ${PROJECT_SOURCE_DIR}/platforms
	COMMAND ${CMAKE_COMMAND} -E touch ${kernels}/fetched
	DEPENDS ${PROJECT_SOURCE_DIR}/platforms/kernels ${PROJECT_SOURCE_DIR}/platforms/list
		${PROJECT_SOURCE_DIR}/platforms/tested-kernels ${CMAKE_CURRENT_SOURCE_DIR}/kernel/fetch-kernels.sh
		${PROJECT_SOURCE_DIR}/tools/fetch
	VERBATIM)
add_custom_target(kernels ALL DEPENDS ${kernels}/fetched)

include(ExternalProject)
# Each platform on each kernel of its kernel's row of platforms/kernels.
set(quiet sh ${PROJECT_SOURCE_DIR}/tools/quiet)
table(platform_rows list name,kernel)
set(vm_builds "")
foreach(platform_row IN LISTS platform_rows)
	take(${platform_row} name kernel)
	if(name IN_LIST vm_builds)
		continue()
	endif()
	list(APPEND vm_builds ${name})
	# The behaviour tests built for the platform, once.
	set(behaviour ${PROJECT_BINARY_DIR}/vm/${name}/behaviour)
	ExternalProject_Add(behaviour-vm-${name}
		SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/vm
		BINARY_DIR ${PROJECT_BINARY_DIR}/vm/${name}
		PREFIX ${PROJECT_BINARY_DIR}/vm/${name}-prefix
		# Each step's output is in its log, shown only when it fails.
		CONFIGURE_COMMAND ${quiet} <LOG_DIR>/configure.log ${CMAKE_COMMAND} -G ${CMAKE_GENERATOR}
			-S <SOURCE_DIR> -B <BINARY_DIR> -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/platforms/cross.cmake
			-DCOUCOU_PLATFORM=${name} -DGTEST_SOURCE=${GTEST_SOURCE}
		BUILD_COMMAND ${quiet} <LOG_DIR>/build.log ${CMAKE_COMMAND} --build <BINARY_DIR>
		BUILD_ALWAYS ON
		BUILD_BYPRODUCTS ${behaviour}
		INSTALL_COMMAND "")
	table(kernel_rows kernels package,suites,qemu,machine,cpu,console,memory,packages arch=${kernel})
	if(NOT kernel_rows)
		message(FATAL_ERROR "${name}'s kernel, ${kernel}, is not a row of platforms/kernels")
	endif()
	take(${kernel_rows} package suites qemu machine cpu console memory packages)
	string(REPLACE "," ";" suites "${suites}")
	foreach(suite IN LISTS suites)
		string(REGEX REPLACE ".*/" "" series ${suite})
		string(REGEX REPLACE "/.*" "" suite ${suite})
		set(test kernel.${name}.linux-${series})
		script_test(NAME ${test} TIMEOUT 180 LABELS kernel ${name} COST 20
			SCRIPT kernel/boot.sh ARGS ${CMAKE_CURRENT_BINARY_DIR}/${test} ${kernels}/${suite}-${kernel} ${name}
				${program_${name}} ${behaviour} ${vm_rows} ${qemu} ${machine} ${cpu} ${console} ${memory}
				${packages})
	endforeach()
endforeach()
