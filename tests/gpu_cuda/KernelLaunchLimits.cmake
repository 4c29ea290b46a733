# Checks the simulated device's kernel limit table against the CUDA build:
# compiles the kernel units as the build does (relocatable device code) for
# one architecture, reads each kernel's registers per thread and stack frame
# from ptxas's report, derives the largest block the registers allow, and
# requires the table to list every kernel of the build, and only those, with
# that block and that stack.
# Arguments: NVCC, SOURCE_DIR, ARCH (a number such as 75), TABLE.
#
# The block limit: registers per warp are registers per thread x 32, rounded
# up to the allocation unit of 256; a block holds as many whole warps as the
# 64K registers a block may use allow, and at most 1024 threads (every
# architecture from 7.5 on).
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND ${NVCC} --version OUTPUT_VARIABLE version)
string(REGEX MATCH "release [0-9.]+" version "${version}")

set(report "")
foreach(unit PreparationKernels SolveKernels DeviceLoopKernels)
  execute_process(
    COMMAND ${NVCC} -std=c++20 --fmad=false -rdc=true -arch=sm_${ARCH} -I${SOURCE_DIR}/source
            -c ${SOURCE_DIR}/source/gpu/kernels/${unit}.cu -o /dev/null -Xptxas -v
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nvcc failed on ${unit}.cu:\n${output}")
  endif()
  string(APPEND report "${output}\n")
endforeach()

# Kernel name as the table writes it, from its mangled name: a kernel of
# namespace tx4::gpu, with an int template argument where it has one.
function(kernel_name mangled out)
  if(NOT mangled MATCHES "^_ZN3tx43gpu([0-9]+)(.*)$")
    message(FATAL_ERROR "unexpected kernel ${mangled}")
  endif()
  set(length ${CMAKE_MATCH_1})
  string(SUBSTRING "${CMAKE_MATCH_2}" 0 ${length} name)
  string(SUBSTRING "${CMAKE_MATCH_2}" ${length} -1 rest)
  if(rest MATCHES "^ILi([0-9]+)E")
    set(name "${name}<${CMAKE_MATCH_1}>")
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# A variable-name key for a kernel name.
function(kernel_key name out)
  string(REGEX REPLACE "[<>]" "_" key "${name}")
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

string(REPLACE "\n" ";" lines "${report}")
set(kernel "")
set(built "")
foreach(line IN LISTS lines)
  if(line MATCHES "Compiling entry function '([^']+)'")
    kernel_name("${CMAKE_MATCH_1}" kernel)
    kernel_key("${kernel}" key)
  elseif(kernel AND line MATCHES "([0-9]+) bytes stack frame")
    set(stack_${key} ${CMAKE_MATCH_1})
  elseif(kernel AND line MATCHES "Used ([0-9]+) registers")
    math(EXPR per_warp "((${CMAKE_MATCH_1} * 32 + 255) / 256) * 256")
    math(EXPR threads "(65536 / ${per_warp}) * 32")
    if(threads GREATER 1024)
      set(threads 1024)
    endif()
    set(threads_${key} ${threads})
    set(registers_${key} ${CMAKE_MATCH_1})
    list(APPEND built "${kernel}")
    set(kernel "")
  endif()
endforeach()
list(LENGTH built count)
if(count LESS 20)
  message(FATAL_ERROR "found only ${count} kernels in ptxas's report:\n${report}")
endif()

file(STRINGS ${TABLE} table REGEX "^TX4_KERNEL_LIMIT\\(")
set(listed "")
set(faults "")
foreach(entry IN LISTS table)
  if(NOT entry MATCHES "^TX4_KERNEL_LIMIT\\(([^,]+), ([0-9]+), ([0-9]+)\\)$")
    message(FATAL_ERROR "unreadable table line: ${entry}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(threads "${CMAKE_MATCH_2}")
  set(stack "${CMAKE_MATCH_3}")
  kernel_key("${name}" key)
  list(APPEND listed "${name}")
  if(NOT DEFINED threads_${key})
    string(APPEND faults "  ${name} is in the table but not in the build\n")
  elseif(NOT threads EQUAL threads_${key} OR NOT stack EQUAL stack_${key})
    string(APPEND faults "  ${entry}: the build has ${registers_${key}} registers per thread and "
                         "${stack_${key}} bytes of stack, so TX4_KERNEL_LIMIT(${name}, ${threads_${key}}, "
                         "${stack_${key}})\n")
  else()
    message(STATUS "${name}: ${registers_${key}} registers, ${threads} threads per block, ${stack} bytes of stack")
  endif()
endforeach()
foreach(name IN LISTS built)
  if(NOT name IN_LIST listed)
    kernel_key("${name}" key)
    string(APPEND faults "  ${name} is missing: TX4_KERNEL_LIMIT(${name}, ${threads_${key}}, ${stack_${key}})\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "the kernel limit table differs from sm_${ARCH} (nvcc ${version}):\n${faults}")
endif()
