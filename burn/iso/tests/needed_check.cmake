# Fails when PROGRAM needs a shared library of ours or the shared C++ runtime: isotool carries its
# own copy of base, and a second copy through a shared library would split the per-thread last
# error (and any other process-wide state of base) in two.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
foreach(line IN LISTS needed)
    if(line MATCHES "libtalmo|libstdc\\+\\+|libgcc_s")
        message(FATAL_ERROR "${PROGRAM} needs a library it must carry itself: ${line}")
    endif()
endforeach()
message(STATUS "${PROGRAM}: ${needed}")
