# A fresh and an incremental library scan through CatalogKeeper against a reference (a
# std::filesystem walk, TagLib reads and SQLite inserts): bench_crawl.
if(TARGET CatalogKeeper AND TARGET Id3Tagger AND TARGET AsfTagger AND TARGET RiffTagger)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(CRAWL_BENCH_TAGLIB REQUIRED IMPORTED_TARGET taglib)
    pkg_check_modules(CRAWL_BENCH_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
    add_executable(bench_crawl ${CMAKE_CURRENT_LIST_DIR}/crawl_bench.cpp)
    target_include_directories(bench_crawl PRIVATE ${CMAKE_SOURCE_DIR}/catalog/manager)
    target_link_libraries(bench_crawl PRIVATE talmo_com talmo_fs talmo_registry talmo_base
        PkgConfig::CRAWL_BENCH_TAGLIB PkgConfig::CRAWL_BENCH_SQLITE3)
    add_dependencies(bench_crawl CatalogKeeper DiscTitleTagger PlugWatcher Id3Tagger AsfTagger
        RiffTagger)
    target_compile_definitions(bench_crawl PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data/crawl")
endif()
