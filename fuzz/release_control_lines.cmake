veldrith_add_fuzzer(release_control_lines SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/release_control_lines.cpp LIBS update)
