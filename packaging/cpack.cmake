# Read by cpack before it builds: the package's timestamps are the
# commit's, whenever and wherever cpack runs.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	set(ENV{SOURCE_DATE_EPOCH} "${CPACK_COUCOU_EPOCH}")
endif()
