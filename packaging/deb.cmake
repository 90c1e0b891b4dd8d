# Run by cpack on the staged tree: a Debian package ships its man page
# compressed, and a copyright file and a changelog.  Its timestamps are
# the build's date, which the install that staged the tree has just
# written (packaging/dates.cmake), whenever and wherever cpack runs.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	file(STRINGS "${CPACK_COUCOU_EPOCH_FILE}" epoch)
	set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")

execute_process(COMMAND gzip -9nf "${usr}/share/man/man1/coucou.1" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${doc}")
file(COPY ${CPACK_COUCOU_DOCS} DESTINATION "${doc}"
	FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)

# Being static is the point: it loads nothing and starts in a few pages.
file(WRITE "${usr}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
	"${CPACK_PACKAGE_NAME}: statically-linked-binary [usr/bin/coucou]\n")

# The modes a Debian package has, whatever the builder's umask: what cpack
# and the lines above made follow it.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
