add_executable(zip_extract ${CMAKE_CURRENT_LIST_DIR}/zip_extract.cpp)
target_link_libraries(zip_extract PRIVATE launcher-core)
