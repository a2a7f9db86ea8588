veldrith_add_fuzzer(health_log_lines
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/health_log_lines.cpp ${PROJECT_SOURCE_DIR}/tools/publish/health.cpp
  LIBS update ZLIB::ZLIB)
target_include_directories(health_log_lines PRIVATE ${PROJECT_SOURCE_DIR}/tools/publish)
