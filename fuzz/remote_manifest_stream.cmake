veldrith_add_fuzzer(remote_manifest_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_manifest_stream.cpp LIBS update ZLIB::ZLIB)
