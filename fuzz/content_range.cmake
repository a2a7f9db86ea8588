veldrith_add_fuzzer(content_range SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/content_range.cpp LIBS update http)
target_include_directories(content_range PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
