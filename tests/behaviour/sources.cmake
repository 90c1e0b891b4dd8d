# The behaviour driver's files, for this build and tests/vm's: the
# children (child.h), then each situation.
set(behaviour_sources
	${CMAKE_CURRENT_LIST_DIR}/invocation.cpp
	${CMAKE_CURRENT_LIST_DIR}/stdout.cpp
	${CMAKE_CURRENT_LIST_DIR}/reader_gone.cpp
	${CMAKE_CURRENT_LIST_DIR}/full_stdout.cpp
	${CMAKE_CURRENT_LIST_DIR}/traced.cpp
	${CMAKE_CURRENT_LIST_DIR}/binary.cpp)
