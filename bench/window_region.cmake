# Window regions: BitmapToRegion against Qt's own mask path on a ragged 1024 x 768 skin.
add_executable(bench_window_region ${CMAKE_CURRENT_LIST_DIR}/window_region_bench.cpp)
target_link_libraries(bench_window_region PRIVATE talmo_app_shell_ui)
