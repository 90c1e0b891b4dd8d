# This build's row of platforms/list, found by the compiler's target
# triplet (target_triple): its name, image platform, Debian architecture,
# qemu-user's name, CPU model, start-up calls and written bytes, as
# target_name, target_platform, target_arch, target_qemu, target_cpu,
# target_calls and target_written.  A compiler for a platform that the
# list does not have leaves them empty.
include(${CMAKE_CURRENT_LIST_DIR}/table.cmake)
table(rows list name,platform,arch,qemu,cpu,calls,written triplet=${target_triple})
if(rows)
	list(GET rows 0 row)
	take(${row} target_name target_platform target_arch target_qemu target_cpu target_calls target_written)
endif()
