# musl for a cross build: Debian's musl-dev for COUCOU_DEBIAN_ARCH, which
# sysroot.sh fetches into COUCOU_SYSROOT, in the build tree unless told
# otherwise, through the download cache.  The machine's dpkg is left as
# it is.
set(COUCOU_SYSROOT ${PROJECT_BINARY_DIR}/sysroot
	CACHE PATH "Where cross builds keep the musl they fetch")
set(musl_sysroot ${COUCOU_SYSROOT}/${COUCOU_DEBIAN_ARCH})
if(NOT EXISTS ${musl_sysroot}/done)
	execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/platforms/sysroot.sh
		${COUCOU_SYSROOT} ${COUCOU_CACHE} ${COUCOU_DEBIAN_ARCH} RESULT_VARIABLE failed)
	if(failed)
		message(FATAL_ERROR "musl for ${COUCOU_DEBIAN_ARCH} could not be fetched")
	endif()
endif()
# The specs file finds musl under gcc's sysroot (%R).
set(musl_sysroot_flag --sysroot=${musl_sysroot})
