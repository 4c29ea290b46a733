# Compiles the solve kernels for one architecture and checks, from ptxas's
# report, that the per-thread stack frame (local memory) of the largest
# fixed-size decomposition and fraction-solve variants stays within BUDGET
# bytes. Arguments: NVCC, SOURCE, INCLUDE, ARCH, BUDGET.
execute_process(
  COMMAND ${NVCC} -std=c++20 --fmad=false -arch=${ARCH} -I${INCLUDE} -c ${SOURCE} -o /dev/null -Xptxas -v
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nvcc failed:\n${output}")
endif()
string(REPLACE "\n" ";" lines "${output}")
set(kernel "")
set(checked 0)
foreach(line IN LISTS lines)
  if(line MATCHES "Compiling entry function '([^']+)'")
    set(kernel "${CMAKE_MATCH_1}")
  elseif(line MATCHES "([0-9]+) bytes stack frame")
    set(bytes "${CMAKE_MATCH_1}")
    if(NOT kernel MATCHES "(processSvdReqs|solveFractions)Cuda_Fixed_KILi64E")
      continue()
    endif()
    message(STATUS "${kernel}: ${bytes} bytes of local memory per thread (budget ${BUDGET})")
    if(bytes GREATER BUDGET)
      message(FATAL_ERROR "${kernel} uses ${bytes} bytes of local memory per thread, above the budget of ${BUDGET}")
    endif()
    math(EXPR checked "${checked} + 1")
    set(kernel "")
  endif()
endforeach()
if(NOT checked EQUAL 2)
  message(FATAL_ERROR "expected the two 64-wide variants in ptxas's report, found ${checked}:\n${output}")
endif()
