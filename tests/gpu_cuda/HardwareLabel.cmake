# Checks that `ctest -L gpu_hardware` selects every test of the hardware test
# program, and nothing else, so that a machine with a device runs them all.
# A label that selects nothing fails, as does a test of the program that the
# label misses.
# Arguments: CTEST, BUILD_DIR, PROGRAM (the hardware test program).
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed:\n${listing}")
endif()
# "Suite." lines, then an indented line per test (a "  # ..." note may follow).
set(expected "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)")
    list(APPEND expected "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N -L "^gpu_hardware$"
  RESULT_VARIABLE result OUTPUT_VARIABLE selection ERROR_VARIABLE selection)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest -N -L gpu_hardware failed:\n${selection}")
endif()
set(selected "")
string(REPLACE "\n" ";" lines "${selection}")
foreach(line IN LISTS lines)
  if(line MATCHES "Test +#[0-9]+: ([^ ]+)")
    list(APPEND selected "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(LENGTH selected count)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest -L gpu_hardware selects no test:\n${selection}")
endif()
list(SORT expected)
list(SORT selected)
if(NOT expected STREQUAL selected)
  message(FATAL_ERROR "ctest -L gpu_hardware selects\n  ${selected}\nbut the hardware tests are\n  ${expected}")
endif()
message(STATUS "ctest -L gpu_hardware selects the ${count} hardware tests")
