# MP3 tag reading and writing against TagLib as the yardstick: bench_tags.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TAGLIB_BENCH REQUIRED IMPORTED_TARGET taglib)
if(TARGET talmo_id3)
    add_executable(bench_tags ${CMAKE_CURRENT_LIST_DIR}/tags_bench.cpp)
    target_link_libraries(bench_tags PRIVATE talmo_id3 PkgConfig::TAGLIB_BENCH benchmark::benchmark)
    target_compile_definitions(bench_tags PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data/tags")
    if(TARGET Id3Tagger)
        target_link_libraries(bench_tags PRIVATE talmo_tagitem talmo_com)
        target_compile_definitions(bench_tags PRIVATE TALMO_BENCH_MODULE="$<TARGET_FILE:Id3Tagger>")
    endif()
endif()

# Item reads of 2,000 distinct MP3 and 2,000 distinct WMA files through the tag servers against
# TagLib, in alternating pairs: bench_tag_read.
if(TARGET Id3Tagger AND TARGET AsfTagger)
    add_executable(bench_tag_read ${CMAKE_CURRENT_LIST_DIR}/tag_read_bench.cpp)
    target_link_libraries(bench_tag_read PRIVATE talmo_tagitem talmo_com talmo_fs
        PkgConfig::TAGLIB_BENCH)
    target_compile_definitions(bench_tag_read PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data"
        TALMO_ID3_MODULE="$<TARGET_FILE:Id3Tagger>" TALMO_ASF_MODULE="$<TARGET_FILE:AsfTagger>")
    add_dependencies(bench_tag_read Id3Tagger AsfTagger)
endif()
