add_executable(download_pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/download_pipeline.cpp)
target_link_libraries(download_pipeline_bench PRIVATE launcher-core launcher-test-server)
