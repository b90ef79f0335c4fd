# Wrapping a 2,048-line Korean text in every variant (a plain program; prints milliseconds).
if(TARGET talmo_lyrics)
    add_executable(lyrics_bench ${CMAKE_CURRENT_LIST_DIR}/lyrics_bench.cpp)
    target_link_libraries(lyrics_bench PRIVATE talmo_lyrics talmo_registry talmo_text)
endif()
