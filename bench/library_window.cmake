# The library window: RecalcLayout plus one full paint at 1920 x 1080, region included, against
# Qt's own mask path over a picture of that size.
if(TARGET talmo_library_window)
    add_executable(bench_library_window ${CMAKE_CURRENT_LIST_DIR}/library_window_bench.cpp)
    target_link_libraries(bench_library_window PRIVATE talmo_library_window talmo_fs Qt6::Widgets)
    target_compile_definitions(bench_library_window
                               PRIVATE TALMO_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
endif()
