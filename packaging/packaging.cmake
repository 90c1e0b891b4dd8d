# Install rules, the man page and the Debian package.

include(GNUInstallDirs)

set(COUCOU_MAINTAINER "The coucou developers <coucou@example.org>"
	CACHE STRING "Maintainer named in the Debian package")

# The man page and the changelog, with the last commit's date, and that
# date and the commit for the image and the package: made at every build
# by packaging/dates.cmake.  The program's build makes them too, for make
# install.
add_custom_target(dates
	COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${PROJECT_BINARY_DIR}
		-DEPOCH=$ENV{SOURCE_DATE_EPOCH} -DVERSION=${PROJECT_VERSION}
		-DMAINTAINER=${COUCOU_MAINTAINER} -P ${PROJECT_SOURCE_DIR}/packaging/dates.cmake
	BYPRODUCTS coucou.1 changelog epoch revision
	VERBATIM)
add_dependencies(coucou dates)

# The container image, and a Pod that runs it: make image.  The image is
# of the host's platform alone, or with COUCOU_PLATFORMS of every one of
# platforms/list, the host's first (platforms/platforms.cmake).
configure_file(${PROJECT_SOURCE_DIR}/packaging/pod.yaml.in coucou-pod.yaml @ONLY)
if(NOT image_platforms)
	set(image_platforms ${target_platform}=$<TARGET_FILE:coucou>)
	set(platform_targets coucou)
endif()
set(COUCOU_IMAGE_SOURCE "" CACHE STRING "The image's label org.opencontainers.image.source, if any")
set(COUCOU_IMAGE_URL "" CACHE STRING "The image's label org.opencontainers.image.url, if any")
# The labels are part of what the image is made from: a file rewritten
# only when they change, so that the image is made again then, and only then.
file(CONFIGURE OUTPUT image-labels
	CONTENT "source \${COUCOU_IMAGE_SOURCE}\nurl \${COUCOU_IMAGE_URL}\n")
set(archive ${PROJECT_BINARY_DIR}/coucou-${PROJECT_VERSION}.oci.tar)
# The statements that are files of the release too (packaging/attestations).
table(released ../packaging/attestations name released=yes)
set(documents "")
set(programs "")
foreach(pair IN LISTS image_platforms)
	string(REGEX REPLACE "=.*" "" platform "${pair}")
	string(REGEX REPLACE "^[^=]*=" "" program "${pair}")
	string(REPLACE "/" "-" platform "${platform}")
	foreach(doc IN LISTS released)
		list(APPEND documents ${PROJECT_BINARY_DIR}/coucou-${PROJECT_VERSION}-${platform}.${doc}.json)
	endforeach()
	list(APPEND programs ${program})
endforeach()
if(image_platforms MATCHES "^=")
	add_custom_target(image
		COMMAND ${CMAKE_COMMAND} -E echo "no image: ${target_triple} is not in platforms/list"
		COMMAND false)
else()
	# The date and the commit are read as the image is made.
	add_custom_command(OUTPUT ${archive} ${documents}
		COMMAND ${CMAKE_COMMAND} -E env IMAGE_SOURCE=${COUCOU_IMAGE_SOURCE} IMAGE_URL=${COUCOU_IMAGE_URL}
			sh -c [[image=$1 out=$2 version=$3 && shift 3 && epoch=$(cat "$out/epoch") && revision=$(cat "$out/revision") && exec sh "$image" "$out" "$version" "$epoch" "$revision" "$@" >/dev/null]]
			sh ${PROJECT_SOURCE_DIR}/packaging/image.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
			${image_platforms}
		DEPENDS ${platform_targets} dates ${programs} ${PROJECT_BINARY_DIR}/epoch ${PROJECT_BINARY_DIR}/revision
			${PROJECT_BINARY_DIR}/image-labels ${PROJECT_SOURCE_DIR}/packaging/image.sh
			${PROJECT_SOURCE_DIR}/packaging/platform.sh ${PROJECT_SOURCE_DIR}/packaging/oci.sh
			${PROJECT_SOURCE_DIR}/packaging/vex.sh
			${PROJECT_SOURCE_DIR}/packaging/vulnerabilities ${PROJECT_SOURCE_DIR}/packaging/attestations
			${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/platforms/table
		VERBATIM
		COMMENT "Container image localhost/coucou:${PROJECT_VERSION}")
	# Its name and digest, and where it is, whether it was made now or before.
	add_custom_target(image
		COMMAND sh -c [[index=$(tar -xOf "$2" index.json) && digest=$(echo "$index" | jq -er '.manifests[0].digest') && echo "$1 $digest" && echo "$2"]]
			sh localhost/coucou:${PROJECT_VERSION} ${archive}
		DEPENDS ${archive}
		VERBATIM)
endif()

install(TARGETS coucou RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/coucou.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coucou)
set(CPACK_PACKAGE_VENDOR "The coucou developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print the line coucou")
set(CPACK_PACKAGE_DESCRIPTION
"coucou writes the line coucou to its standard output and exits, with status
1 when the line could not be written; coucou(1) says what it does in each
situation. It is a small static executable that loads no shared library.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${COUCOU_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The project's home page, the image's url label, when given.
if(COUCOU_IMAGE_URL MATCHES "[ \t\r\n]")
	message(FATAL_ERROR "COUCOU_IMAGE_URL is not a URL: ${COUCOU_IMAGE_URL}")
endif()
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${COUCOU_IMAGE_URL}")
# What the program does is the same on every architecture: a package of
# any architecture that depends on coucou is served by the machine's.  CMake before 3.31 has no
# variable for the field; it writes the fields in the order of their
# names, so that the line after the Maintainer's is the one that 3.31
# writes: the package is the same bytes with both.
if(CMAKE_VERSION VERSION_LESS 3.31)
	string(APPEND CPACK_DEBIAN_PACKAGE_MAINTAINER "\nMulti-Arch: foreign")
else()
	set(CPACK_DEBIAN_PACKAGE_MULTIARCH foreign)
endif()
# The compiler's platform; for one that platforms/list does not have,
# cpack takes dpkg's architecture.
if(target_arch)
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${target_arch})
endif()
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The package's timestamps are the build's date, and its modes Debian's,
# whatever the umask (packaging/deb.cmake, before and after cpack makes it).
set(CPACK_COUCOU_EPOCH_FILE "${PROJECT_BINARY_DIR}/epoch")
# The copyright file gives the year and the holders of LICENSE's notice.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE notice LIMIT_COUNT 1)
if(NOT notice MATCHES "^Copyright \\(c\\) (.+)$")
	message(FATAL_ERROR "LICENSE does not begin with its notice, Copyright (c) YEAR HOLDERS: ${notice}")
endif()
set(COUCOU_COPYRIGHT "${CMAKE_MATCH_1}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COUCOU_DOCS "${PROJECT_BINARY_DIR}/copyright;${PROJECT_BINARY_DIR}/changelog")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb.cmake")
include(CPack)

# build/SHA256SUMS, as sha256sum -c reads it: every release artefact, the
# programs, their Debian packages, the image, its SBOMs and VEX, which make
# sums builds first, one target after the other (cpack builds the tree
# again, so the image could read a program being linked).
set(sums coucou)
set(arches ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
foreach(entry IN LISTS cross_platforms)
	take(${entry} name platform arch)
	list(APPEND sums ${name}/coucou)
	list(APPEND arches ${arch})
endforeach()
foreach(arch IN LISTS arches)
	list(APPEND sums coucou_${PROJECT_VERSION}_${arch}.deb)
endforeach()
foreach(file IN LISTS archive documents)
	file(RELATIVE_PATH file ${PROJECT_BINARY_DIR} ${file})
	list(APPEND sums ${file})
endforeach()
# With COUCOU_SUMS_REPO, every file of the apt repository too, which make
# sums then makes first (make sign asks for it).
set(COUCOU_SUMS_REPO OFF CACHE BOOL "SHA256SUMS lists the files of build/repo too")
add_custom_target(sums
	COMMAND sh -c [[cd "$0" && repo=$1 && shift && { [ "$repo" != ON ] || { [ -d repo/dists ] && set -- "$@" $(find repo -type f | LC_ALL=C sort); }; } && sha256sum -- "$@" >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS]]
		${PROJECT_BINARY_DIR} ${COUCOU_SUMS_REPO} ${sums}
	VERBATIM
	COMMENT "SHA256SUMS")

# build/repo: an apt repository of every platform's package (make repo,
# docs/repo.md), signed with the key that the environment names.
set(repo_debs "")
foreach(arch IN LISTS arches)
	list(APPEND repo_debs ${PROJECT_BINARY_DIR}/coucou_${PROJECT_VERSION}_${arch}.deb)
endforeach()
add_custom_target(repo
	COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/repo.sh ${PROJECT_BINARY_DIR}/repo ${PROJECT_BINARY_DIR}/epoch
		${repo_debs}
	VERBATIM)
