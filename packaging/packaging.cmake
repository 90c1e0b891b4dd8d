# Install rules, the man page and the Debian package.

include(GNUInstallDirs)

set(COUCOU_MAINTAINER "The coucou developers <coucou@example.org>"
	CACHE STRING "Maintainer named in the Debian package")

# Configure again once HEAD moves.  A commit rewrites HEAD when it is
# detached, or else the branch's own ref: a file that may not be there yet
# (when the refs are packed), in which case the commit makes it in the
# nearest directory there is.  git knows where they are, in a worktree too.
function(watch_commit)
	set(git git -C "${PROJECT_SOURCE_DIR}" rev-parse --path-format=absolute)
	execute_process(COMMAND ${git} --git-path HEAD --git-path packed-refs
		OUTPUT_VARIABLE watched OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" symbolic-ref -q HEAD
		OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	if(ref)
		execute_process(COMMAND ${git} --git-path "${ref}"
			OUTPUT_VARIABLE loose OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
		while(loose AND NOT EXISTS "${loose}")
			get_filename_component(loose "${loose}" DIRECTORY)
		endwhile()
		string(APPEND watched "\n${loose}")
	endif()
	string(REPLACE "\n" ";" watched "${watched}")
	foreach(path IN LISTS watched)
		if(path AND EXISTS "${path}")
			set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
		endif()
	endforeach()
endfunction()

# Every date that ends up in a file is the last commit's, so that two
# builds of one commit give the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
	set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
	execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
		OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE failed ERROR_QUIET)
	if(failed OR epoch STREQUAL "")
		file(TIMESTAMP "${PROJECT_SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
	else()
		watch_commit()
	endif()
	set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
string(TIMESTAMP COUCOU_DATE "%B %d, %Y" UTC)
string(REGEX REPLACE " 0([1-9],)" " \\1" COUCOU_DATE "${COUCOU_DATE}")
string(TIMESTAMP COUCOU_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

configure_file(${PROJECT_SOURCE_DIR}/coucou.1.in coucou.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog @ONLY)

# The container image, and a Pod that runs it: make image.  The image is
# of the host's platform alone, or with COUCOU_PLATFORMS of every one of
# platforms/list, the host's first (platforms/platforms.cmake).
execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse HEAD
	OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
configure_file(${PROJECT_SOURCE_DIR}/packaging/pod.yaml.in coucou-pod.yaml @ONLY)
if(NOT image_platforms)
	set(image_platforms linux/amd64=$<TARGET_FILE:coucou>)
	set(platform_targets coucou)
endif()
set(COUCOU_IMAGE_SOURCE "" CACHE STRING "The image's label org.opencontainers.image.source, if any")
set(COUCOU_IMAGE_URL "" CACHE STRING "The image's label org.opencontainers.image.url, if any")
add_custom_target(image
	COMMAND ${CMAKE_COMMAND} -E env IMAGE_SOURCE=${COUCOU_IMAGE_SOURCE} IMAGE_URL=${COUCOU_IMAGE_URL}
		sh ${PROJECT_SOURCE_DIR}/packaging/image.sh ${PROJECT_BINARY_DIR}
		${PROJECT_VERSION} ${epoch} "${revision}" ${image_platforms}
	DEPENDS ${platform_targets}
	VERBATIM
	COMMENT "Container image localhost/coucou:${PROJECT_VERSION}")

install(TARGETS coucou RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/coucou.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coucou)
set(CPACK_PACKAGE_VENDOR "The coucou developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print the line coucou")
set(CPACK_PACKAGE_DESCRIPTION
"coucou writes one line, the word coucou, to its standard output and exits. It
ignores its arguments, its environment and its standard input. It exits 1
when the line could not be written, and dies of SIGPIPE when the reader of
its output has gone, even when SIGPIPE was ignored. It is a small static
executable that loads no shared library.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${COUCOU_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A cross build's is its toolchain file's (platforms/NAME.cmake).
if(COUCOU_DEBIAN_ARCH)
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${COUCOU_DEBIAN_ARCH})
else()
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# cpack runs later than cmake, maybe from a shell without the epoch.
set(CPACK_COUCOU_EPOCH "${epoch}")
set(CPACK_COUCOU_DOCS "${PROJECT_SOURCE_DIR}/packaging/copyright;${PROJECT_BINARY_DIR}/changelog")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb.cmake")
include(CPack)

# build/SHA256SUMS, as sha256sum -c reads it: every release artefact, the
# programs, their Debian packages, the image and its SBOMs, which make
# sums builds first, one target after the other (cpack builds the tree
# again, so the image could read a program being linked).
set(sums coucou)
set(arches ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
foreach(entry IN LISTS cross_platforms)
	string(REPLACE "|" ";" f "${entry}")
	list(GET f 0 name)
	list(GET f 2 arch)
	list(APPEND sums ${name}/coucou)
	list(APPEND arches ${arch})
endforeach()
foreach(arch IN LISTS arches)
	list(APPEND sums coucou_${PROJECT_VERSION}_${arch}.deb)
endforeach()
list(APPEND sums coucou-${PROJECT_VERSION}.oci.tar)
foreach(pair IN LISTS image_platforms)
	string(REGEX REPLACE "=.*" "" platform "${pair}")
	string(REPLACE "/" "-" platform "${platform}")
	list(APPEND sums coucou-${PROJECT_VERSION}-${platform}.spdx.json)
endforeach()
add_custom_target(sums
	COMMAND sh -c "cd \"$0\" && sha256sum -- \"$@\" >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS"
		${PROJECT_BINARY_DIR} ${sums}
	VERBATIM
	COMMENT "SHA256SUMS")
