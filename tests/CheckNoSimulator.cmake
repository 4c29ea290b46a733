# The program must never contain the simulated device; the simulated-GPU
# test program must (which shows that the check can see it).
# -DNM=<nm> -DPROGRAM=<program> -DSIMULATED=<simulated-gpu program>
foreach(binary PROGRAM SIMULATED)
  execute_process(COMMAND ${NM} -C ${${binary}} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${${binary}}")
  endif()
  string(FIND "${symbols}" "tx4::gpusim::" at)
  set(has_${binary} ${at})
endforeach()
if(NOT has_PROGRAM EQUAL -1)
  message(FATAL_ERROR "${PROGRAM} contains the simulated device")
endif()
if(has_SIMULATED EQUAL -1)
  message(FATAL_ERROR "no simulator symbol found in ${SIMULATED}: the check cannot see it")
endif()
