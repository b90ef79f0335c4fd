# 200 MB from the loopback server through the program download dialog's worker (offscreen),
# against curl fetching the same address in the same run (a plain program; prints both and the
# ratio).
if(TARGET talmo_agent_ui)
    add_executable(agent_download_bench ${CMAKE_CURRENT_LIST_DIR}/agent_download_bench.cpp)
    target_link_libraries(agent_download_bench PRIVATE talmo_agent_ui talmo_thread_qt
                          talmo_registry talmo_fs talmo_http Qt6::Widgets)
endif()
