# The lyrics plug-in's automatic-lyric dialog over 1,000 MP3s against a loop of
# LDBAutoGetLyricsW over the same songs, both against the loopback service with instant replies
# (a plain program; prints songs per second and the ratio).
if(TARGET tHubVerses AND TARGET LyricStore)
    add_executable(verses_bench ${CMAKE_CURRENT_LIST_DIR}/verses_bench.cpp)
    target_include_directories(verses_bench PRIVATE ${CMAKE_SOURCE_DIR}/lyrics/include
                                                    ${CMAKE_SOURCE_DIR}/common/include)
    target_link_libraries(verses_bench PRIVATE talmo_registry talmo_text talmo_fs talmo_thread
                          talmo_base Qt6::Widgets ${CMAKE_DL_LIBS})
    add_dependencies(verses_bench tHubVerses LyricStore)
endif()
