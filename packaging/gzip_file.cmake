# cmake -DINPUT=... -DOUTPUT=....gz [-DSCDOC=/usr/bin/scdoc] -P gzip_file.cmake
# Writes OUTPUT as INPUT compressed with gzip -9n (no name or time stamp, so every build gives the
# same bytes); with SCDOC, INPUT is an scdoc source and its man page is what gets compressed.
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
set(plain ${INPUT})
if(SCDOC)
  string(REGEX REPLACE "\\.gz$" "" plain ${OUTPUT})
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${plain} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scdoc failed on ${INPUT}: ${status}")
  endif()
endif()
execute_process(COMMAND gzip -9n -c ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${plain}: ${status}")
endif()
