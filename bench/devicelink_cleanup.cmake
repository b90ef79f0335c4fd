# The player clean-up with nothing to delete against a Python listing and set difference.
add_executable(devicelink_cleanup_bench ${CMAKE_CURRENT_LIST_DIR}/devicelink_cleanup_bench.cpp)
target_include_directories(devicelink_cleanup_bench PRIVATE ${CMAKE_SOURCE_DIR}/app/devicelink/tests)
target_link_libraries(devicelink_cleanup_bench PRIVATE talmo_devicelink_core talmo_app_shell
    talmo_catalog_db talmo_ado PkgConfig::DEVICELINK_BENCH_SQLITE3)
