# Disc recording engine benchmarks (plain programs; each prints ours, the reference and the ratio).

# burntool read of a 700 MB Mode 1 track from the simulated drive against dd of the track's file.
add_executable(burn_read_bench ${CMAKE_CURRENT_LIST_DIR}/burn_read_bench.cpp)
target_compile_definitions(burn_read_bench PRIVATE TALMO_BURNTOOL="$<TARGET_FILE:burntool>"
    TALMO_MMCSIM_TOOL="$<TARGET_FILE:mmcsim>")
add_dependencies(burn_read_bench burntool mmcsim)

# burntool burn of a 700 MB image to a simulated CD-R against cp and sync of the image.
add_executable(burn_write_bench ${CMAKE_CURRENT_LIST_DIR}/burn_write_bench.cpp)
target_compile_definitions(burn_write_bench PRIVATE TALMO_BURNTOOL="$<TARGET_FILE:burntool>"
    TALMO_MMCSIM_TOOL="$<TARGET_FILE:mmcsim>")
add_dependencies(burn_write_bench burntool mmcsim)

# burntool burn of 2,000 files against genisoimage + cp, and of a 74-minute audio CUE/BIN
# against cp.
add_executable(burn_session_bench ${CMAKE_CURRENT_LIST_DIR}/burn_session_bench.cpp)
target_compile_definitions(burn_session_bench PRIVATE TALMO_BURNTOOL="$<TARGET_FILE:burntool>"
    TALMO_MMCSIM_TOOL="$<TARGET_FILE:mmcsim>")
add_dependencies(burn_session_bench burntool mmcsim)

# Raw formatting (mode 1 and mode 2 form 1 with the type-3 sub-channel) against memcpy.
add_executable(burn_raw_bench ${CMAKE_CURRENT_LIST_DIR}/burn_raw_bench.cpp)
target_link_libraries(burn_raw_bench PRIVATE talmo_burn_engine)

# burntool rip of a 74-minute disc against ffmpeg on the same BIN.
add_executable(burn_rip_bench ${CMAKE_CURRENT_LIST_DIR}/burn_rip_bench.cpp)
target_compile_definitions(burn_rip_bench PRIVATE TALMO_BURNTOOL="$<TARGET_FILE:burntool>"
    TALMO_MMCSIM_TOOL="$<TARGET_FILE:mmcsim>")
add_dependencies(burn_rip_bench burntool mmcsim)
