# This build's row of platforms/list, found by the compiler's target
# triplet (target_triple): its name, image platform, Debian architecture,
# qemu-user's name and CPU model, as target_name, target_platform,
# target_arch, target_qemu and target_cpu.  A compiler for a platform that
# the list does not have leaves them empty.
file(STRINGS ${PROJECT_SOURCE_DIR}/platforms/list rows REGEX "^[a-z]")
foreach(row IN LISTS rows)
	string(REGEX MATCHALL "[^ \t]+" f "${row}")
	list(GET f 3 triplet)
	if(triplet STREQUAL target_triple)
		list(GET f 0 target_name)
		list(GET f 1 target_platform)
		list(GET f 2 target_arch)
		list(GET f 4 target_qemu)
		list(GET f 5 target_cpu)
		break()
	endif()
endforeach()
