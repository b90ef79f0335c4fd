# Adding files to the player's playlist against mutagen reading the same lengths and tags:
# bench_player_playlist.
if(TARGET talmo_player_window AND TARGET CDIdentify)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_executable(bench_player_playlist ${CMAKE_CURRENT_LIST_DIR}/player_playlist_bench.cpp)
    target_link_libraries(bench_player_playlist PRIVATE talmo_player_window talmo_player_engine
        talmo_com talmo_registry talmo_fs talmo_base Qt6::Widgets)
    target_compile_definitions(bench_player_playlist PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data"
        TALMO_BUILD_TREE="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_player_playlist CDIdentify)
endif()
