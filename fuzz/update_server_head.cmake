if(TARGET update_server_core)
  veldrith_add_fuzzer(update_server_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_server_head.cpp
                      LIBS update_server_core)
endif()
