# The WMA, WAV and CD database tag servers through their modules: bench_tagservers.
if(TARGET AsfTagger AND TARGET RiffTagger AND TARGET DiscTitleTagger)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(TAGSERVERS_TAGLIB REQUIRED IMPORTED_TARGET taglib)
    add_executable(bench_tagservers ${CMAKE_CURRENT_LIST_DIR}/tagservers_bench.cpp)
    target_link_libraries(bench_tagservers PRIVATE talmo_tagitem talmo_disctitle talmo_com
        talmo_fs talmo_registry PkgConfig::TAGSERVERS_TAGLIB benchmark::benchmark)
    add_dependencies(bench_tagservers CDRipperPlugin)
    target_compile_definitions(bench_tagservers PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data/tagservers"
        TALMO_ASF_MODULE="$<TARGET_FILE:AsfTagger>"
        TALMO_RIFF_MODULE="$<TARGET_FILE:RiffTagger>"
        TALMO_DISC_MODULE="$<TARGET_FILE:DiscTitleTagger>")
endif()
