veldrith_add_fuzzer(utf8_ascii SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utf8_ascii.cpp LIBS util)
