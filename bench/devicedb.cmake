# Device database engine benchmark: bench_devicedb, with SQLite as its reference.
find_package(SQLite3 REQUIRED)
add_executable(bench_devicedb ${CMAKE_CURRENT_LIST_DIR}/devicedb_bench.cpp)
target_link_libraries(bench_devicedb PRIVATE talmo_devicedb SQLite::SQLite3)
