# SongLookup's batch tag saving against mutagen in one process: bench_songinfo_tags.
if(TARGET talmo_songinfo_tags AND TARGET CDIdentify)
    add_executable(bench_songinfo_tags ${CMAKE_CURRENT_LIST_DIR}/songinfo_tags_bench.cpp)
    target_link_libraries(bench_songinfo_tags PRIVATE talmo_songinfo_tags talmo_com
        talmo_registry talmo_fs talmo_base)
    target_compile_definitions(bench_songinfo_tags PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data"
        TALMO_BUILD_TREE="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_songinfo_tags CDIdentify)
endif()
