# The skin package engine against unzip and rm -r on a 300-entry, ~20 MB skin (a plain program;
# prints both times and the ratios).
if(TARGET talmo_skins)
    add_executable(skins_bench ${CMAKE_CURRENT_LIST_DIR}/skins_bench.cpp)
    target_link_libraries(skins_bench PRIVATE talmo_skins talmo_fs)
endif()
