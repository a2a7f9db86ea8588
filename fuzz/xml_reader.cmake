veldrith_add_fuzzer(xml_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xml_reader.cpp LIBS xml platform util base)
