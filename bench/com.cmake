# COM runtime: dispatch, conversions, BSTR and array churn, connection point firing.
add_executable(com_bench ${CMAKE_CURRENT_LIST_DIR}/com_bench.cpp)
target_link_libraries(com_bench PRIVATE talmo_com benchmark::benchmark benchmark::benchmark_main)
