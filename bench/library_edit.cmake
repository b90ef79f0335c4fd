# The library window's row moves against takeRow/insertRow on a QStandardItemModel, and the saving
# of the moved order against the database object's own call: bench_library_edit.
if(TARGET talmo_library_window AND TARGET talmo_catalog_db)
    add_executable(bench_library_edit ${CMAKE_CURRENT_LIST_DIR}/library_edit_bench.cpp)
    target_link_libraries(bench_library_edit PRIVATE talmo_library_window talmo_catalog_db
        talmo_devicelink_core Qt6::Widgets)
    target_include_directories(bench_library_edit PRIVATE ${CMAKE_SOURCE_DIR}/app/devicelink/tests)
endif()
