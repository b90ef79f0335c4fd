# The identification service's fingerprint builder fed by AudioPrint, against fpcalc -length 120
# on the same 40 four-minute files (a plain program; prints both times and the ratio).
if(TARGET talmo_identify_print AND TARGET talmo_fingerprint)
    add_executable(identify_print_bench ${CMAKE_CURRENT_LIST_DIR}/identify_print_bench.cpp)
    target_link_libraries(identify_print_bench PRIVATE talmo_identify_print talmo_fingerprint
                                                       talmo_fs)
endif()
