veldrith_add_fuzzer(release_trust_lines SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/release_trust_lines.cpp LIBS update util)
