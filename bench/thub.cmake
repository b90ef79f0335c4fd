# tHub's start-up against a bare Qt one-window program, and a player's connection.
if(TARGET tHub)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_executable(bench_qt_window ${CMAKE_CURRENT_LIST_DIR}/qt_window_peer.cpp)
    target_link_libraries(bench_qt_window PRIVATE Qt6::Widgets)
    add_executable(bench_thub_start ${CMAKE_CURRENT_LIST_DIR}/thub_start_bench.cpp)
    target_link_libraries(bench_thub_start PRIVATE talmo_catalog_db talmo_fs talmo_registry
        talmo_base)
    target_include_directories(bench_thub_start PRIVATE ${CMAKE_SOURCE_DIR}/catalog/db)
    add_dependencies(bench_thub_start tHub bench_qt_window talmo-regsvr talmo-install-data
        QsDeskView ThemeKit CatalogKeeper LyricStore PlugWatcher QsStorageLink MirrorBook6
        DiskMender DiscTitleTagger Id3Tagger)
endif()
