# The files of the AVX2 and SSE4.1 kernels are compiled for their
# instruction set and, in the 32-bit build, for an aligned stack: any
# function they define that other files can reach would run there without
# the CPU check or the stack realignment. Each may define one global
# symbol, the accessor of its kernel set; an inline or template function of
# a shared header compiled in such a file would show up here too, and the
# linker could pick that copy for every caller.
#   cmake -DNM=<nm> -DOBJECTS=<object;...> -P kernel_symbols_test.cmake
set(checked 0)
foreach(object IN LISTS OBJECTS)
  get_filename_component(name "${object}" NAME)
  if(name MATCHES "^PrefilterAvx2\\.")
    set(accessor "Avx2PrefilterKernels")
  elseif(name MATCHES "^PrefilterSse41\\.")
    set(accessor "Sse41PrefilterKernels")
  else()
    continue()
  endif()
  execute_process(COMMAND ${NM} -C -g --defined-only ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "zq::detail::${accessor}\\(\\)$")
      continue()
    endif()
    message(FATAL_ERROR "${name} defines a symbol other files can reach: ${line}")
  endforeach()
  if(NOT symbols MATCHES "zq::detail::${accessor}\\(\\)")
    message(FATAL_ERROR "${name} does not define its accessor ${accessor}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(NOT checked EQUAL 2)
  message(FATAL_ERROR "expected the AVX2 and SSE4.1 kernel objects among: ${OBJECTS}")
endif()
