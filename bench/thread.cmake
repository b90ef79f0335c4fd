# Thread layer: waits, events, sends and posts.
add_executable(thread_bench ${CMAKE_CURRENT_LIST_DIR}/thread_bench.cpp)
target_link_libraries(thread_bench PRIVATE talmo_thread benchmark::benchmark benchmark::benchmark_main)
