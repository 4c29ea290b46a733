# Proves that includes point only down the layers of source/:
#   core  <-  startup, solver, seismic, optimisers, gpu/kernels  <-  gpu  <-  evaluation  <-  job
# Each folder may include itself and the folders listed for it; gpu/kernels
# sees only the limits header of core; the GPU back ends (gpu/backends,
# gpu/sim) see what gpu sees. Run with -DSOURCE_DIR=<source>.
set(allowed_core "core")
set(allowed_startup "core;startup")
set(allowed_solver "core;solver")
set(allowed_seismic "core;seismic")
set(allowed_optimisers "core;optimisers")
set(allowed_gpu/kernels "core/Limits.h;gpu/kernels")
set(allowed_gpu "core;gpu")
set(allowed_gpu/backends "core;gpu")
set(allowed_gpu/sim "core;gpu")
set(allowed_evaluation "core;solver;seismic;gpu;evaluation")
set(allowed_job "core;startup;solver;seismic;optimisers;gpu;evaluation;job")

set(failures "")
foreach(folder core startup solver seismic optimisers gpu/kernels gpu gpu/backends gpu/sim evaluation job)
  file(GLOB files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp"
       "${SOURCE_DIR}/${folder}/*.cu" "${SOURCE_DIR}/${folder}/*.cuh")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
      if(NOT target MATCHES "/")
        continue()  # a header beside the file
      endif()
      set(ok FALSE)
      foreach(prefix IN LISTS allowed_${folder})
        if(target STREQUAL prefix OR target MATCHES "^${prefix}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
        string(APPEND failures "  ${rel} includes ${target}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that point up or sideways:\n${failures}")
endif()
