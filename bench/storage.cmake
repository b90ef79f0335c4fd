# The mass-storage device manager over a full player: bench_storage.
if(TARGET QsStorageLink)
    add_executable(bench_storage ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
    target_link_libraries(bench_storage PRIVATE talmo_devices_contract talmo_catalog_db talmo_com
                                                talmo_fs talmo_registry talmo_base
                                                benchmark::benchmark)
    target_include_directories(bench_storage PRIVATE ${CMAKE_SOURCE_DIR}/devices/storage
                                                     ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(bench_storage QsStorageLink MirrorBook6)
endif()

# Copies to a mass-storage player against cp: bench_storage_copy.
if(TARGET QsStorageLink)
    add_executable(bench_storage_copy ${CMAKE_CURRENT_LIST_DIR}/storage_copy_bench.cpp)
    target_link_libraries(bench_storage_copy PRIVATE talmo_devices_contract talmo_com talmo_fs
                                                     talmo_registry talmo_base)
    target_include_directories(bench_storage_copy PRIVATE ${CMAKE_SOURCE_DIR}/devices/storage
                                                          ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(bench_storage_copy
                               PRIVATE TALMO_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
    add_dependencies(bench_storage_copy QsStorageLink)
endif()
