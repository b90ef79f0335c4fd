# Puts onto players already holding thousands of songs against the same puts onto an empty one:
# bench_player_size.
if(TARGET QsMediaBridge AND TARGET mediatool AND TARGET talmo_testkit)
    add_executable(bench_player_size ${CMAKE_CURRENT_LIST_DIR}/player_size_bench.cpp)
    target_link_libraries(bench_player_size PRIVATE talmo_testkit talmo_registry talmo_base)
endif()
