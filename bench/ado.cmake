# Bulk adds of songs through the data-access layer against a plain prepared-statement loop.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ADO_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_executable(ado_bench ${CMAKE_CURRENT_LIST_DIR}/ado_bench.cpp)
target_link_libraries(ado_bench PRIVATE talmo_catalog_db talmo_ado benchmark::benchmark
    PkgConfig::ADO_BENCH_SQLITE3)
