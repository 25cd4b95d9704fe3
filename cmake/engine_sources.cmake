# The speech engine: a static library behind the C header engine/velmor.h.
#
# Kernels written for one instruction set live in files named after it
# (name_avx2.cpp, name_avxvnni.cpp, name_avx512vnni.cpp) and are compiled with that
# set only; the dispatcher chooses among them once at start-up, so the library runs on
# any x86-64 processor.
file(GLOB_RECURSE VELMOR_ENGINE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/engine/*.cpp)

set(VELMOR_ISA_FLAGS_avx2 "-mavx2;-mfma;-mf16c;-mbmi2")
set(VELMOR_ISA_FLAGS_avxvnni "-mavx2;-mfma;-mf16c;-mbmi2;-mavxvnni")
set(VELMOR_ISA_FLAGS_avx512vnni "-mavx2;-mfma;-mf16c;-mbmi2;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512vnni")

foreach(src IN LISTS VELMOR_ENGINE_SOURCES)
  foreach(isa IN ITEMS avx512vnni avxvnni avx2)
    if(src MATCHES "_${isa}\\.cpp$")
      if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${VELMOR_ISA_FLAGS_${isa}}")
      else()
        list(REMOVE_ITEM VELMOR_ENGINE_SOURCES ${src})
      endif()
      break()
    endif()
  endforeach()
endforeach()

option(VELMOR_WERROR "Treat compiler warnings in the engine, its fixtures, benchmarks and tools as errors" OFF)
function(velmor_engine_warnings target)
  if(VELMOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

add_library(velmor STATIC ${VELMOR_ENGINE_SOURCES})
velmor_engine_warnings(velmor)

# An include that points up a layer (see cmake/engine_layers.cmake) fails the build.
file(GLOB_RECURSE VELMOR_ENGINE_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/engine/*.h ${CMAKE_SOURCE_DIR}/engine/*.cpp ${CMAKE_SOURCE_DIR}/engine/*.inl)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/engine_layers.stamp
  COMMAND ${CMAKE_COMMAND} -DENGINE_DIR=${CMAKE_SOURCE_DIR}/engine
          -P ${CMAKE_SOURCE_DIR}/cmake/engine_layers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/engine_layers.stamp
  DEPENDS ${VELMOR_ENGINE_FILES} ${CMAKE_SOURCE_DIR}/cmake/engine_layers.cmake
  COMMENT "Checking that the engine's includes point down its layers")
add_custom_target(velmor_layers DEPENDS ${CMAKE_BINARY_DIR}/engine_layers.stamp)
add_dependencies(velmor velmor_layers)
target_include_directories(velmor PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velmor PUBLIC Threads::Threads)
