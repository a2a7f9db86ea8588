veldrith_add_fuzzer(transfers_list SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfers_list.cpp LIBS update)
