# Files sent to a mass-storage player through CatalogKeeper against cp: bench_portable_send.
if(TARGET CatalogKeeper AND TARGET QsStorageLink)
    add_executable(bench_portable_send ${CMAKE_CURRENT_LIST_DIR}/portable_send_bench.cpp)
    target_link_libraries(bench_portable_send PRIVATE talmo_devices_contract talmo_com talmo_fs
                                                      talmo_registry talmo_base)
    target_include_directories(bench_portable_send PRIVATE ${CMAKE_SOURCE_DIR}/catalog/manager
                                                           ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(bench_portable_send
                               PRIVATE TALMO_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
    add_dependencies(bench_portable_send CatalogKeeper DiscTitleTagger PlugWatcher QsStorageLink
                                         MirrorBook6)
endif()
