# The fingerprint harness against ffmpeg's own decoder on 20 MP3s, 10 WMA and 10 WAV files of four
# minutes (a plain program; prints both wall times and the ratio).
if(TARGET talmo_fingerprint)
    add_executable(fingerprint_bench ${CMAKE_CURRENT_LIST_DIR}/fingerprint_bench.cpp)
    target_link_libraries(fingerprint_bench PRIVATE talmo_fingerprint talmo_fs)
endif()
