# A put of songs onto the player on the kernel's own FAT driver mounted with "flush", against cp
# and sync of the same songs, in one boot of the kit's user-mode kernel: bench_sends_flush.
if(TARGET QsMediaBridge AND TARGET mediatool AND TARGET talmo_testkit)
    add_executable(bench_sends_flush ${CMAKE_CURRENT_LIST_DIR}/sends_flush_bench.cpp)
    target_link_libraries(bench_sends_flush PRIVATE talmo_testkit talmo_registry talmo_fs talmo_base)
    add_dependencies(bench_sends_flush talmo_uml)
endif()
