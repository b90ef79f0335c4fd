# The batch tag edit through its progress dialog against mutagen: bench_batch_tag.
if(TARGET talmo_library_dialogs AND TARGET CDIdentify)
    add_executable(bench_batch_tag ${CMAKE_CURRENT_LIST_DIR}/batch_tag_bench.cpp)
    target_link_libraries(bench_batch_tag PRIVATE talmo_library_dialogs talmo_thread_qt
        talmo_com talmo_registry talmo_fs talmo_base Qt6::Widgets)
    target_compile_definitions(bench_batch_tag PRIVATE
        TALMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TALMO_BENCH_DIR="${CMAKE_BINARY_DIR}/bench-data"
        TALMO_BUILD_TREE="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_batch_tag CDIdentify)
endif()
