veldrith_add_fuzzer(url_resolve SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/url_resolve.cpp LIBS http)
