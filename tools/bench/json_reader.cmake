add_executable(json_reader_bench ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp)
target_link_libraries(json_reader_bench PRIVATE launcher-core)
