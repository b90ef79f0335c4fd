# One folder level listed by the content utilities object against find: bench_media_files.
if(TARGET desk_control)
    add_executable(bench_media_files ${CMAKE_CURRENT_LIST_DIR}/media_files_bench.cpp)
    target_link_libraries(bench_media_files PRIVATE desk_control talmo_com talmo_fs
                                                    talmo_registry talmo_base)
    target_include_directories(bench_media_files PRIVATE ${CMAKE_SOURCE_DIR}/desk/control
                                                         ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(bench_media_files
                               PRIVATE TALMO_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
endif()
