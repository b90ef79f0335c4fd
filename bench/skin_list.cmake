# The skinned song list: sorting 50,000 rows and painting a page, against a QTableView over a
# QStandardItemModel behind a QSortFilterProxyModel.
if(TARGET talmo_player_controls)
    add_executable(bench_skin_list ${CMAKE_CURRENT_LIST_DIR}/skin_list_bench.cpp)
    target_link_libraries(bench_skin_list PRIVATE talmo_player_controls)
endif()
