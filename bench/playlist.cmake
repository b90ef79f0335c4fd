# Playlist files: the XML playlist against a pugixml peer, and how the three formats scale.
find_package(pugixml REQUIRED)
add_executable(bench_playlist ${CMAKE_CURRENT_LIST_DIR}/playlist_bench.cpp)
target_link_libraries(bench_playlist PRIVATE talmo_app_shell pugixml::pugixml benchmark::benchmark)
