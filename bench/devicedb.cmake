# Device database engine benchmarks: bench_devicedb.
add_executable(bench_devicedb ${CMAKE_CURRENT_LIST_DIR}/devicedb_bench.cpp)
target_link_libraries(bench_devicedb PRIVATE talmo_devicedb benchmark::benchmark)
