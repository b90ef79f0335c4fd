# Playback (decode, equaliser, seeks, track changes) against ffmpeg: bench_playback.
if(TARGET talmo_audio)
    add_executable(bench_playback ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp)
    target_link_libraries(bench_playback PRIVATE talmo_audio talmo_fs talmo_base)
    target_compile_definitions(bench_playback PRIVATE
        TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data")
endif()
