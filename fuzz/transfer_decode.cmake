veldrith_add_fuzzer(transfer_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfer_decode.cpp LIBS update)
