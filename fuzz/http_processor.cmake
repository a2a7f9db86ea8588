veldrith_add_fuzzer(http_processor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_processor.cpp LIBS http)
