# LDBAutoGetLyricsW over 1,000 MP3s against the loopback service with instant replies (a plain
# program; prints songs per second and the connections used).
if(TARGET LyricStore)
    add_executable(lyricstore_bench ${CMAKE_CURRENT_LIST_DIR}/lyricstore_bench.cpp)
    target_include_directories(lyricstore_bench PRIVATE ${CMAKE_SOURCE_DIR}/lyrics/include)
    target_link_libraries(lyricstore_bench PRIVATE talmo_registry talmo_text talmo_fs
                          ${CMAKE_DL_LIBS})
    add_dependencies(lyricstore_bench LyricStore)
endif()
