# ISO 9660 image library benchmarks.
add_executable(iso_bench ${CMAKE_CURRENT_LIST_DIR}/iso_bench.cpp)
target_link_libraries(iso_bench PRIVATE talmo_iso benchmark::benchmark benchmark::benchmark_main)

# isotool make against genisoimage on the same trees (a plain program; prints both times).
add_executable(iso_make_bench ${CMAKE_CURRENT_LIST_DIR}/iso_make_bench.cpp)
add_dependencies(iso_make_bench isotool)

# The disc reader against isoinfo on a 20,000-file image (a plain program; prints the figures).
add_executable(iso_read_bench ${CMAKE_CURRENT_LIST_DIR}/iso_read_bench.cpp)
target_link_libraries(iso_read_bench PRIVATE talmo_iso talmo_iso_imagedrive)
