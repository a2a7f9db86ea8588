veldrith_add_fuzzer(wildcard_match SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wildcard_match.cpp LIBS util)
