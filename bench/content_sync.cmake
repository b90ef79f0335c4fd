# The content sync's comparison of the PC's songs with the player's against a plain
# prepared-statement reference, and its picture listing: bench_content_sync.
if(TARGET desk_control AND TARGET talmo_catalog_db)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(CONTENT_SYNC_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
    add_executable(bench_content_sync ${CMAKE_CURRENT_LIST_DIR}/content_sync_bench.cpp)
    target_link_libraries(bench_content_sync PRIVATE desk_control talmo_catalog_db talmo_ado
                                                     talmo_com talmo_fs talmo_registry talmo_base
                                                     PkgConfig::CONTENT_SYNC_BENCH_SQLITE3)
endif()
