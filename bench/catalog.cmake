# Bulk adds, rewrites and deletions of the library database against a plain prepared-statement
# loop over the same schema.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CATALOG_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_executable(catalog_bench ${CMAKE_CURRENT_LIST_DIR}/catalog_bench.cpp)
target_link_libraries(catalog_bench PRIVATE talmo_catalog_db talmo_ado benchmark::benchmark
    PkgConfig::CATALOG_BENCH_SQLITE3)
