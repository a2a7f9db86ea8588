# Compiles typed_results_check.cpp with the project's compiler, syntax only, for one case:
#   cmake -DCXX=compiler -DSOURCE=file -DINCLUDE=dir -DCASE=NAME -P typed_results_check.cmake
# CASE NONE must compile (its static_asserts hold); every other case must be refused by the
# compiler on the line that mixes the types ("wrong"), with a type error, not for another reason.
foreach(var CXX SOURCE INCLUDE CASE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "typed_results_check: ${var} is not set")
  endif()
endforeach()
execute_process(
  COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} -DCHECK_${CASE} ${SOURCE}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(CASE STREQUAL "NONE")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the typed results no longer compile as they should:\n${out}")
  endif()
  message(STATUS "compiles, and the numbers and return types hold")
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "CHECK_${CASE} compiled: the compiler no longer tells these named results apart")
endif()
# The type errors as g++ and clang++ word them.
if(NOT out MATCHES "error: (cannot convert|no matching function|no match for|invalid conversion|cannot initialize|invalid operands)" OR
   NOT out MATCHES "wrong")
  message(FATAL_ERROR "CHECK_${CASE} failed for another reason than the mixed types:\n${out}")
endif()
message(STATUS "CHECK_${CASE} is refused, as it must be")
