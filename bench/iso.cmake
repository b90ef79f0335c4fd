# ISO 9660 image library benchmarks.
add_executable(iso_bench ${CMAKE_CURRENT_LIST_DIR}/iso_bench.cpp)
target_link_libraries(iso_bench PRIVATE talmo_iso benchmark::benchmark benchmark::benchmark_main)

# isotool make against genisoimage on the same trees (a plain program; prints both times).
add_executable(iso_make_bench ${CMAKE_CURRENT_LIST_DIR}/iso_make_bench.cpp)
add_dependencies(iso_make_bench isotool)

# isotool list against isoinfo -J -f on a 20,000-file image, in alternating pairs of child
# processes (a plain program; prints the figures).
add_executable(iso_read_bench ${CMAKE_CURRENT_LIST_DIR}/iso_read_bench.cpp)
target_compile_definitions(iso_read_bench PRIVATE TALMO_ISOTOOL="$<TARGET_FILE:isotool>")
add_dependencies(iso_read_bench isotool)
