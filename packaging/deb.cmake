# Run by cpack twice.  Before it packages the staged tree, what a Debian
# package has that the install rules do not give: its man page
# compressed, a copyright file and a changelog, and Debian's modes.  Its
# timestamps are the build's date, which the install that staged the tree
# has just written (packaging/dates.cmake), whenever and wherever cpack
# runs.  After, once it has made the package (CPACK_PACKAGE_FILES), the
# modes of the package's own members.  Every mode is set here, whatever
# the builder's umask, which every file that cpack and these lines make
# is given.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	file(STRINGS "${CPACK_COUCOU_EPOCH_FILE}" epoch)
	set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

if(NOT DEFINED CPACK_PACKAGE_FILES)
	set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
	set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
	set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")

	execute_process(COMMAND gzip -9nf "${usr}/share/man/man1/coucou.1" COMMAND_ERROR_IS_FATAL ANY)
	file(MAKE_DIRECTORY "${doc}")
	file(COPY ${CPACK_COUCOU_DOCS} DESTINATION "${doc}")
	execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)

	# Being static is the point: it loads nothing and starts in a few pages.
	file(WRITE "${usr}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
		"${CPACK_PACKAGE_NAME}: statically-linked-binary [usr/bin/coucou]\n")

	# Each file's mode by where it goes, as Debian's helpers set them: the
	# directories and the programs of /usr/bin 0755; the rest, the man page,
	# /usr/share/doc and lintian's override, 0644.
	set(rw_r_r OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
	set(rwx_rx_rx ${rw_r_r} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
	file(CHMOD_RECURSE "${root}" FILE_PERMISSIONS ${rw_r_r} DIRECTORY_PERMISSIONS ${rwx_rx_rx})
	file(GLOB programs "${usr}/bin/*")
	file(CHMOD ${programs} PERMISSIONS ${rwx_rx_rx})
	return()
endif()

# The package is an ar archive of debian-binary, control.tar.gz and
# data.tar.xz, which cpack gives the modes of the files it wrote them
# from: each member 0644, as dpkg-deb writes them.  After "!<arch>\n",
# each member is a header of 60 bytes of text, whose mode is the 8 at 40
# and size the 10 at 48, then its bytes, padded to an even count.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
	file(SIZE "${deb}" end)
	set(at 8)
	while(at LESS end)
		math(EXPR mode_at "${at} + 40")
		math(EXPR size_at "${at} + 48")
		file(READ "${deb}" size OFFSET ${size_at} LIMIT 10)
		string(STRIP "${size}" size)
		execute_process(COMMAND printf %-8s 100644
			COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
			COMMAND_ERROR_IS_FATAL ANY)
		math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
	endwhile()
endforeach()
