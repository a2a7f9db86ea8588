if(TARGET update_server_core)
  veldrith_add_fuzzer(byte_range SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/byte_range.cpp LIBS update_server_core)
  target_include_directories(byte_range PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()
