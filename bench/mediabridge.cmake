# The media device service provider's listing of a full player against QsStorageLink's:
# bench_mediabridge.
if(TARGET QsMediaBridge AND TARGET QsStorageLink)
    add_executable(bench_mediabridge ${CMAKE_CURRENT_LIST_DIR}/mediabridge_bench.cpp)
    target_link_libraries(bench_mediabridge PRIVATE talmo_devices_contract talmo_catalog_db talmo_mediadev talmo_com
                                                    talmo_fs talmo_registry talmo_base)
    target_include_directories(bench_mediabridge PRIVATE ${CMAKE_SOURCE_DIR}/devices/storage
                                                         ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(bench_mediabridge QsMediaBridge QsStorageLink MirrorBook6 DiskMender
                     TraceLogger Id3Tagger)
endif()
