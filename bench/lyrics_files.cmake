# The MPEG duration scan against libavformat on 2,000 MP3s, and the wide lyrics writer on files
# whose tags have room or must grow (a plain program; prints the figures).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LYRICS_BENCH_AV REQUIRED IMPORTED_TARGET libavformat libavutil)
if(TARGET talmo_lyrics)
    add_executable(lyrics_files_bench ${CMAKE_CURRENT_LIST_DIR}/lyrics_files_bench.cpp)
    target_link_libraries(lyrics_files_bench PRIVATE talmo_lyrics talmo_id3 talmo_registry
                          talmo_text PkgConfig::LYRICS_BENCH_AV)
endif()
