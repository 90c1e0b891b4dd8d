# platforms/table for CMake.  table(VAR TABLE COLUMNS [CONDITION...])
# sets VAR to the rows that platforms/table prints, each a string of its
# fields joined by "|"; take(ROW COLUMN...) sets a variable for each
# field of such a row, named after its column.
function(table var file columns)
	execute_process(COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/table ${file} ${columns} ${ARGN}
		OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE failed)
	if(failed)
		message(FATAL_ERROR "platforms/table ${file} ${columns} ${ARGN}: ${err}")
	endif()
	# A changed table configures the build again.
	set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${file})
	string(STRIP "${out}" out)
	string(REPLACE " " "|" out "${out}")
	string(REPLACE "\n" ";" out "${out}")
	set(${var} "${out}" PARENT_SCOPE)
endfunction()

macro(take row)
	string(REPLACE "|" ";" take_fields "${row}")
	foreach(take_column IN ITEMS ${ARGN})
		list(POP_FRONT take_fields ${take_column})
	endforeach()
endmacro()
