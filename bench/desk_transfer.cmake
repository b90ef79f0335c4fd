# The application control's transfer queue on the real chain against cp: bench_desk_transfer.
if(TARGET QsDeskView AND TARGET CatalogKeeper AND TARGET QsStorageLink)
    add_executable(bench_desk_transfer ${CMAKE_CURRENT_LIST_DIR}/desk_transfer_bench.cpp)
    target_link_libraries(bench_desk_transfer PRIVATE desk_control_api talmo_devices_contract
                                                      talmo_com talmo_fs talmo_registry talmo_base)
    target_include_directories(bench_desk_transfer PRIVATE ${CMAKE_SOURCE_DIR}/catalog/manager
                                                           ${CMAKE_SOURCE_DIR}/desk/tests
                                                           ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(bench_desk_transfer
                               PRIVATE TALMO_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
    add_dependencies(bench_desk_transfer QsDeskView CatalogKeeper DiscTitleTagger PlugWatcher
                                         QsStorageLink MirrorBook6)
endif()
