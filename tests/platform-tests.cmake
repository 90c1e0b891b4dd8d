# The behaviour tests again for each platform but the host's, with that
# platform's program under qemu-user on the platform's oldest CPU model:
# ctest -L arm64 runs one platform, ctest -L platforms all of them.
#
# The rows that qemu-user cannot show as the machine would are not
# registered here; each platform's kernel tests (kernel.cmake) run those
# that a machine without strace can (a fault on only some calls, and the
# write stuck for ever, are traced on the host alone): the faults
# injected with strace, which would see qemu's calls; limits
# that stop qemu itself; PID 1 with the reader gone, where qemu re-raises
# SIGPIPE on itself and hangs; stdout closed, where qemu has the program
# open on descriptor 1; no descriptor allowed, or no argv, which qemu
# cannot start with; a seccomp filter, which would hold qemu's calls; a
# tracer, which would stop qemu; the mappings, which are qemu's; and the
# oldest CPU, which every test here runs on already.  Such a row that is
# registered here all the same fails, saying so (SKIP_UNDER_EMULATOR).
set(not_under_qemu any/command_line.*/no_argv_at_all limits/tight.* is/stdout_refuses.*/closed
	pid_1.* stdout/*/*_without_poll stdout/*/*_with_poll_denied stdout/*/*_answering_at_once
	stdout/*/pipe_stubbing_* stdout/full_stdout.no_page_of_the_file_is_mapped_writable/*
	stdout/restored.* stdout/restored_often.* stdout/without_a_clock.* any/sandbox.*
	sigpipe/sandbox_refusing.* write/injected.* write/stuck.* binary/baseline_cpu.*)
list(JOIN not_under_qemu : not_under_qemu)
set(debs "")
foreach(entry IN LISTS cross_platforms)
	take(${entry} name platform arch qemu cpu program calls written)
	list(APPEND debs ${name}=${arch})
	# Static: LD_PRELOAD and the like, which the tests set, are the program's.
	find_program(QEMU_STATIC_${qemu} qemu-${qemu}-static)
	if(NOT QEMU_STATIC_${qemu})
		skipped_test(${name}.not_tested "qemu-${qemu}-static is missing, so ${name} is not tested; \
install it with: apt-get install qemu-user-static" LABELS platforms ${name})
		continue()
	endif()
	gtest_discover_tests(behaviour DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
		TEST_PREFIX ${name}. TEST_LIST ${name}_tests TEST_FILTER -${not_under_qemu}
		PROPERTIES TIMEOUT 120)
	# Properties whose values are lists cannot be given above: they are
	# set on the tests once ctest has listed them.
	set(properties ${CMAKE_CURRENT_BINARY_DIR}/platform-${name}.cmake)
	file(WRITE ${properties} "set_tests_properties(\${${name}_tests} PROPERTIES\n"
		"\tLABELS [==[platforms;${name}]==]\n"
		"\tENVIRONMENT [==[COUCOU=${program};COUCOU_CALLS=${calls};COUCOU_WRITTEN=${written};"
		"COUCOU_EMULATOR=${QEMU_STATIC_${qemu}} -cpu ${cpu}]==])\n")
	set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endforeach()

# cpack builds the tree it packages first: here each platform's tree,
# which the build tree's own package test rebuilds too, so one at a time.
script_test(NAME package.every_platform_deb_passes_lintian TIMEOUT 300 LABELS platforms LOCK build_tree
	SCRIPT package/debs.sh ARGS ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${debs})

# A host whose Debian lacks a platform's cross compiler is told so, and
# which hosts have them all, before apt is asked to install anything; and
# on Debian 12 no goal asks for a package it lacks.  The first run makes
# the pristine Debian 12 (debootstrap) whose lists it reads.
script_test(NAME platforms.a_host_that_lacks_a_compiler_hears_which_platforms_and_hosts TIMEOUT 900
	LABELS platforms SCRIPT check/lacking.sh ARGS ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/distcheck)

# A host without qemu-user-static configures the tests, and hears why each
# platform is not tested there.
script_test(NAME platforms.without_qemu_user_static_each_is_a_skip_saying_why TIMEOUT 60 LABELS platforms
	SCRIPT check/no-qemu.sh ARGS ${PROJECT_SOURCE_DIR} ${target_triple} ${CMAKE_CTEST_COMMAND})

# Each platform's program, the size that docs/platforms.md states.
script_test(NAME platforms.each_program_is_the_size_docs_platforms_md_states TIMEOUT 30 LABELS platforms
	SCRIPT package/sizes.sh ARGS ${PROJECT_SOURCE_DIR} ${image_platforms})

script_test(NAME platforms.packages_are_those_of_this_host TIMEOUT 30 LABELS platforms
	SCRIPT check/packages.sh ARGS ${PROJECT_SOURCE_DIR})

# Every platform's package and the image, built twice by reprotest, the
# second time by another kind of builder.
script_test(NAME package.reprotest_gives_the_same_bytes_whatever_the_builder TIMEOUT 600 LABELS platforms
	COST 80 ENVIRONMENT COUCOU_CACHE=${COUCOU_CACHE}
	SCRIPT package/reprotest.sh ARGS ${PROJECT_SOURCE_DIR})

# The index that make image wrote in the image tests' clones.
script_test(NAME image.every_platform_runs_from_the_index TIMEOUT 300 LABELS platforms FIXTURE image
	LOCK libpod_parent
	SCRIPT image/every-platform.sh ARGS ${image_work}/image.oci.tar ${PROJECT_SOURCE_DIR} ${host_platform}
		${PROJECT_BINARY_DIR})

# musl is fetched without adding a foreign architecture to dpkg: what
# dpkg says at configure time, before this build fetched anything, it
# still says once the image tests' clones have fetched theirs.
find_program(DPKG dpkg)
if(DPKG)
	execute_process(COMMAND ${DPKG} --print-foreign-architectures
		OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/foreign-architectures)
	add_test(NAME platforms.dpkg_has_the_same_foreign_architectures
		COMMAND sh -c "${DPKG} --print-foreign-architectures | cmp - \"$0\""
			${CMAKE_CURRENT_BINARY_DIR}/foreign-architectures)
	set_tests_properties(platforms.dpkg_has_the_same_foreign_architectures PROPERTIES
		FIXTURES_CLEANUP image TIMEOUT 10 LABELS platforms)
endif()

include(kernel.cmake)
