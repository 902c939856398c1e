if(TARGET sevenz-reader)
  add_executable(sevenz_extract ${CMAKE_CURRENT_LIST_DIR}/sevenz_extract.cpp)
  target_link_libraries(sevenz_extract PRIVATE sevenz-reader)
endif()
