veldrith_add_fuzzer(proxy_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proxy_settings.cpp LIBS http)
