veldrith_add_fuzzer(local_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/local_files.cpp LIBS launcher)
