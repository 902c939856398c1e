add_executable(download_list_bench ${CMAKE_CURRENT_LIST_DIR}/download_list.cpp)
target_link_libraries(download_list_bench PRIVATE launcher-desktop-commands)
