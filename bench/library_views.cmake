# The library window's views on a 50,000-song model: the first fill and paint of the library view
# against a bare table view, a refresh after one new song against the full fill, and the unique
# file-name pass against a Python dictionary pass.
if(TARGET talmo_library_window)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_executable(library_views_bench ${CMAKE_CURRENT_LIST_DIR}/library_views_bench.cpp)
    target_link_libraries(library_views_bench PRIVATE talmo_library_window talmo_devicelink_core
        Qt6::Widgets)
endif()
