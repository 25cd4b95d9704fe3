# The speech engine: static libraries behind the C header engine/velmor.h.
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

# One static library per layer of the engine (engine/README.md), each linked with the
# layers it calls; `velmor`, the C interface, sits on top and is what the rest of the
# project links. A layer links a lower one PUBLIC where its own headers include that
# layer's records, PRIVATE where only its sources call it. The internal libraries share
# the source root as include path; cmake/engine_layers.cmake keeps their includes
# pointing down.
function(velmor_engine_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
  set(sources ${VELMOR_ENGINE_SOURCES})
  list(FILTER sources INCLUDE REGEX "/engine/${name}(/|\\.cpp$)")
  add_library(velmor_${name} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY VELMOR_PLACED_SOURCES ${sources})
  velmor_engine_warnings(velmor_${name})
  add_dependencies(velmor_${name} velmor_layer_check)
  target_link_libraries(velmor_${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
endfunction()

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
add_custom_target(velmor_layer_check DEPENDS ${CMAKE_BINARY_DIR}/engine_layers.stamp)

velmor_engine_layer(format)
target_include_directories(velmor_format PUBLIC ${CMAKE_SOURCE_DIR})
velmor_engine_layer(compute PUBLIC velmor_format Threads::Threads)
velmor_engine_layer(layers PUBLIC velmor_compute)
velmor_engine_layer(audio PUBLIC velmor_layers)
velmor_engine_layer(decoder PUBLIC velmor_layers)
velmor_engine_layer(model PUBLIC velmor_audio velmor_decoder)
velmor_engine_layer(search PUBLIC velmor_format PRIVATE velmor_compute)
velmor_engine_layer(engine_state PUBLIC velmor_model velmor_search)
velmor_engine_layer(transcribe PUBLIC velmor_model velmor_search PRIVATE velmor_engine_state)

# Every source belongs to one layer's library or to the C interface.
set(VELMOR_UNPLACED_SOURCES ${VELMOR_ENGINE_SOURCES})
get_property(placed GLOBAL PROPERTY VELMOR_PLACED_SOURCES)
list(REMOVE_ITEM VELMOR_UNPLACED_SOURCES ${placed} ${CMAKE_SOURCE_DIR}/engine/c_interface.cpp)
if(VELMOR_UNPLACED_SOURCES)
  message(FATAL_ERROR "engine sources in no layer library: ${VELMOR_UNPLACED_SOURCES}")
endif()

# The C interface. Its public include path holds velmor.h alone, at the path the
# project includes it by (engine/velmor.h); the internal headers stay private.
add_library(velmor STATIC ${CMAKE_SOURCE_DIR}/engine/c_interface.cpp)
velmor_engine_warnings(velmor)
add_dependencies(velmor velmor_layer_check)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/velmor_interface/engine)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/engine/velmor.h
     ${CMAKE_BINARY_DIR}/velmor_interface/engine/velmor.h SYMBOLIC)
target_include_directories(velmor PUBLIC ${CMAKE_BINARY_DIR}/velmor_interface)
target_link_libraries(velmor PRIVATE velmor_transcribe velmor_engine_state)
