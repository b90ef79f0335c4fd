# The player window: RebuildLayout of the extended layout against Qt's own mask path, and the
# playback display's processor time against a bare pixmap widget on the same timer.
if(TARGET talmo_player_window)
    add_executable(bench_player_window ${CMAKE_CURRENT_LIST_DIR}/player_window_bench.cpp)
    target_link_libraries(bench_player_window PRIVATE talmo_player_window talmo_fs Qt6::Widgets)
    target_compile_definitions(bench_player_window
                               PRIVATE TALMO_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
endif()
