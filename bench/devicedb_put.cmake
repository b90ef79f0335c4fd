# The bytes one song's put reads and writes of the player's database: bench_devicedb_put, built
# from this tree's engine and, with -DTALMO_BENCH_REFERENCE_TREE=<a checkout of main>, from that
# tree's engine as bench_devicedb_put_reference (run both with bench/devicedb_put.sh).
add_executable(bench_devicedb_put ${CMAKE_CURRENT_LIST_DIR}/devicedb_put_bench.cpp)
target_link_libraries(bench_devicedb_put PRIVATE talmo_devicedb talmo_force_faults)
if(TALMO_BENCH_REFERENCE_TREE)
    set(_ref ${TALMO_BENCH_REFERENCE_TREE}/devicedb)
    add_library(talmo_devicedb_reference STATIC
        ${_ref}/src/format.cpp ${_ref}/src/files.cpp ${_ref}/src/table.cpp ${_ref}/src/cursor.cpp
        ${_ref}/src/column_index.cpp ${_ref}/src/settings.cpp ${_ref}/src/mirrorbook_impl.cpp)
    target_include_directories(talmo_devicedb_reference PUBLIC ${_ref}/include ${_ref}/src)
    target_link_libraries(talmo_devicedb_reference PUBLIC talmo_base talmo_registry talmo_fs
                                                          talmo_common)
    add_executable(bench_devicedb_put_reference ${CMAKE_CURRENT_LIST_DIR}/devicedb_put_bench.cpp)
    target_link_libraries(bench_devicedb_put_reference PRIVATE talmo_devicedb_reference
                                                               talmo_force_faults)
endif()
