# The end of a transfer for 5,000 copied songs against a loop on prepared sqlite3 statements.
add_executable(devicelink_completion_bench
    ${CMAKE_CURRENT_LIST_DIR}/devicelink_completion_bench.cpp)
target_include_directories(devicelink_completion_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/app/devicelink/tests)
target_link_libraries(devicelink_completion_bench PRIVATE talmo_devicelink_core talmo_app_shell
    talmo_catalog_db talmo_ado PkgConfig::DEVICELINK_BENCH_SQLITE3)
