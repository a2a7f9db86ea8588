veldrith_add_fuzzer(exe_patch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exe_patch.cpp LIBS update)
