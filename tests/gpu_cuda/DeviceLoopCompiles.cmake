# The device-driven solve loop waits for nothing on the device: no kernel
# source names the device-side synchronisation or the legacy
# dynamic-parallelism switch, and the loop's kernels compile as relocatable
# device code for sm_90, where only tail launches can order its passes, and
# device-link with the solve kernels and the device runtime.
# Arguments: NVCC, SOURCE_DIR, WORK_DIR.
file(GLOB sources ${SOURCE_DIR}/source/gpu/kernels/*.cu ${SOURCE_DIR}/source/gpu/kernels/*.h
     ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/source/CMakeLists.txt)
foreach(source IN LISTS sources)
  file(READ ${source} text)
  foreach(word cudaDeviceSynchronize CUDA_FORCE_CDP1_IF_SUPPORTED)
    string(FIND "${text}" "${word}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${source} names ${word}")
    endif()
  endforeach()
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})
set(objects)
foreach(unit DeviceLoopKernels SolveKernels PreparationKernels)
  execute_process(
    COMMAND ${NVCC} -std=c++20 --fmad=false -rdc=true -arch=sm_90 -I${SOURCE_DIR}/source
            -c ${SOURCE_DIR}/source/gpu/kernels/${unit}.cu -o ${WORK_DIR}/${unit}.o
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nvcc failed on ${unit}.cu:\n${output}")
  endif()
  list(APPEND objects ${WORK_DIR}/${unit}.o)
endforeach()
execute_process(
  COMMAND ${NVCC} -arch=sm_90 -dlink ${objects} -lcudadevrt -o ${WORK_DIR}/dlink.o
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the device link failed:\n${output}")
endif()
