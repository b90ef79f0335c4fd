# File layer: path translation, listings, copies, named mutexes; inter-process sends.
add_executable(bench_fs ${CMAKE_CURRENT_LIST_DIR}/fs_bench.cpp)
target_link_libraries(bench_fs PRIVATE talmo_fs talmo_ipc benchmark::benchmark benchmark::benchmark_main)
