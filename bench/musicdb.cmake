# The main program's library database object against a plain prepared-statement loop.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MUSICDB_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_executable(musicdb_bench ${CMAKE_CURRENT_LIST_DIR}/musicdb_bench.cpp)
target_link_libraries(musicdb_bench PRIVATE talmo_devicelink_core talmo_app_shell talmo_catalog_db talmo_ado
    PkgConfig::MUSICDB_BENCH_SQLITE3)
