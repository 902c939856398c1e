add_executable(http_download_bench ${CMAKE_CURRENT_LIST_DIR}/http_download.cpp)
target_link_libraries(http_download_bench PRIVATE launcher-core launcher-test-server)
