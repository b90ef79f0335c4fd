# SongLookup's per-file recognition (the function behind tHub_FindMusicID_Open) over 1,000 files
# against the scripted service on 127.0.0.1, beside GNGetFingerprint alone: bench_songlookup.
if(TARGET talmo_songinfo AND TARGET CDIdentify AND TARGET AudioPrint
   AND TARGET talmo_http_test_support)
    add_executable(bench_songlookup ${CMAKE_CURRENT_LIST_DIR}/songlookup_bench.cpp)
    target_link_libraries(bench_songlookup PRIVATE talmo_songinfo talmo_http_test_support
        talmo_com talmo_registry talmo_fs talmo_base)
    target_include_directories(bench_songlookup PRIVATE ${CMAKE_SOURCE_DIR}/songinfo
        ${CMAKE_SOURCE_DIR}/app/player/identify ${CMAKE_SOURCE_DIR}/app/core)
    target_compile_definitions(bench_songlookup PRIVATE
        TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data" TALMO_BUILD_TREE="${CMAKE_BINARY_DIR}"
        TALMO_SOURCE_TREE="${CMAKE_SOURCE_DIR}")
    add_dependencies(bench_songlookup CDIdentify AudioPrint talmo_lang_bundles)
endif()
