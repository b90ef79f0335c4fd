# Main program core services: the folder walk against find(1).
add_executable(bench_shell ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
target_link_libraries(bench_shell PRIVATE talmo_app_shell benchmark::benchmark)
