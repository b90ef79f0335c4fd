# The song model's comparison passes against a plain SQL join with a folder walk, and against a
# plain hash-map match.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DEVICELINK_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_executable(devicelink_bench ${CMAKE_CURRENT_LIST_DIR}/devicelink_bench.cpp)
target_include_directories(devicelink_bench PRIVATE ${CMAKE_SOURCE_DIR}/app/devicelink/tests)
target_link_libraries(devicelink_bench PRIVATE talmo_devicelink_core talmo_app_shell
    talmo_catalog_db talmo_ado PkgConfig::DEVICELINK_BENCH_SQLITE3)
