add_executable(catalog_query_bench ${CMAKE_CURRENT_LIST_DIR}/catalog_query.cpp)
target_link_libraries(catalog_query_bench PRIVATE launcher-core)
