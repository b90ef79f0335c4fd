# The 74-minute image ripped to WMA at 128 kbit/s track by track, as the host drives DiscGrabber,
# against cd-paranoia piped into ffmpeg's wmav2 encoder per track (a plain program).
if(TARGET talmo_ripping_wma AND TARGET CDRip AND TARGET WMAConnect)
    add_executable(ripping_wma_bench ${CMAKE_CURRENT_LIST_DIR}/ripping_wma_bench.cpp)
    target_link_libraries(ripping_wma_bench PRIVATE talmo_ripping_wma talmo_ripping talmo_fs
                          talmo_thread talmo_registry talmo_text)
    add_dependencies(ripping_wma_bench CDRip WMAConnect)
endif()
