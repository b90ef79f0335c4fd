# The 74-minute image ripped to WMA at 128 kbit/s track by track through DiscGrabber, as the host
# drives it, against cd-paranoia piped into ffmpeg's wmav2 encoder per track (a plain program).
if(TARGET DiscGrabber AND TARGET CDRip AND TARGET WMAConnect)
    add_executable(ripping_wma_bench ${CMAKE_CURRENT_LIST_DIR}/ripping_wma_bench.cpp)
    target_link_libraries(ripping_wma_bench PRIVATE talmo_com talmo_fs talmo_thread
                          talmo_registry)
    target_include_directories(ripping_wma_bench PRIVATE ${CMAKE_SOURCE_DIR}/ripping)
    add_dependencies(ripping_wma_bench DiscGrabber CDRip WMAConnect)
endif()
