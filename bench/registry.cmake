# Registry and text layer benchmarks: bench_registry.
add_executable(bench_registry ${CMAKE_CURRENT_LIST_DIR}/registry_bench.cpp)
target_link_libraries(bench_registry PRIVATE talmo_registry talmo_text benchmark::benchmark)
