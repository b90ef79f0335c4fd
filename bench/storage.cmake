# The mass-storage device manager over a full player: bench_storage.
if(TARGET QsStorageLink)
    add_executable(bench_storage ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
    target_link_libraries(bench_storage PRIVATE talmo_devices_contract talmo_catalog_db talmo_com
                                                talmo_fs talmo_registry talmo_base
                                                benchmark::benchmark)
    target_include_directories(bench_storage PRIVATE ${CMAKE_SOURCE_DIR}/devices/storage)
    add_dependencies(bench_storage QsStorageLink MirrorBook6)
endif()
