# The player's tag access against mutagen in one process: bench_player_tags.
if(TARGET talmo_player_tags AND TARGET CDIdentify)
    add_executable(bench_player_tags ${CMAKE_CURRENT_LIST_DIR}/player_tags_bench.cpp)
    target_link_libraries(bench_player_tags PRIVATE talmo_player_tags talmo_com talmo_registry
        talmo_fs talmo_base)
    target_compile_definitions(bench_player_tags PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data"
        TALMO_BUILD_TREE="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_player_tags CDIdentify)
endif()
