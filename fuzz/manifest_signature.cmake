veldrith_add_fuzzer(manifest_signature SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_signature.cpp LIBS update util)
