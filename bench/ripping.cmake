# Ripping a 74-minute, 18-track image through StartRip into a hashing encoder, against
# cd-paranoia on the same image, both in full paranoia mode (a plain program; prints both times
# and the ratio).
if(TARGET talmo_ripping AND TARGET CDRip)
    add_executable(ripping_bench ${CMAKE_CURRENT_LIST_DIR}/ripping_bench.cpp)
    target_link_libraries(ripping_bench PRIVATE talmo_ripping talmo_fs talmo_thread talmo_registry)
    add_dependencies(ripping_bench CDRip)
endif()
