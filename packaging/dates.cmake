# cmake -DSOURCE=DIR -DBINARY=DIR -DEPOCH=... -DVERSION=... -DMAINTAINER=...
# -P dates.cmake, at every build: the time and the commit that go into the
# files are the last commit's, so that two builds of one commit give the
# same bytes, and a new commit changes them with no configure, whatever
# git keeps where (a branch, packed refs, a detached HEAD, a worktree).
# SOURCE_DATE_EPOCH, when set (now, or else at configure time: EPOCH),
# stands for the commit's time; outside git, the time is CMakeLists.txt's.
# Each file is rewritten only when its text changes, so that nothing made
# from it is made again.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
	set(epoch "$ENV{SOURCE_DATE_EPOCH}")
elseif(NOT EPOCH STREQUAL "")
	set(epoch "${EPOCH}")
else()
	execute_process(COMMAND git -C "${SOURCE}" log -1 --format=%ct
		OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE failed ERROR_QUIET)
	if(failed OR epoch STREQUAL "")
		file(TIMESTAMP "${SOURCE}/CMakeLists.txt" epoch "%s" UTC)
	endif()
endif()
execute_process(COMMAND git -C "${SOURCE}" rev-parse HEAD
	OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

# string(TIMESTAMP) tells the time of SOURCE_DATE_EPOCH.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP COUCOU_DATE "%B %d, %Y" UTC)
string(REGEX REPLACE " 0([1-9],)" " \\1" COUCOU_DATE "${COUCOU_DATE}")
string(TIMESTAMP COUCOU_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(PROJECT_VERSION "${VERSION}")
set(COUCOU_MAINTAINER "${MAINTAINER}")

configure_file("${SOURCE}/coucou.1.in" "${BINARY}/coucou.1" @ONLY)
configure_file("${SOURCE}/packaging/changelog.in" "${BINARY}/changelog" @ONLY)
foreach(name IN ITEMS epoch revision)
	file(CONFIGURE OUTPUT "${BINARY}/${name}" CONTENT "${${name}}\n")
endforeach()
