veldrith_add_fuzzer(manifest_lines SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_lines.cpp LIBS update)
