veldrith_add_fuzzer(resume_record SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resume_record.cpp LIBS update)
