veldrith_add_fuzzer(http_chunked_body SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_chunked_body.cpp LIBS http)
