# Fails when a file of the engine includes a header of a layer above its own (or of
# another folder on its own level). The layers, bottom up:
#   format <- compute <- layers <- audio, decoder <- search <- engine_state <- transcribe
#   <- c_interface
# velmor.h, the public header, may be included from anywhere.
#
# The loaded model record still lives in format/ and joins the records of the layers
# above it; its includes are the known exceptions below, and nothing may add to them.
#
#   cmake -DENGINE_DIR=<engine folder> -P cmake/engine_layers.cmake
cmake_minimum_required(VERSION 3.25)

set(rank_format 0)
set(rank_compute 1)
set(rank_layers 2)
set(rank_audio 3)
set(rank_decoder 3)
set(rank_search 4)
set(rank_engine_state 5)
set(rank_transcribe 6)
set(rank_c_interface 7)

set(known_exceptions
  "format/speech_model.cpp -> compute/dequantize.h"
  "format/speech_model.cpp -> decoder/ngram_memory.h"
  "format/speech_model.h -> audio/encoder_state.h"
  "format/speech_model.h -> compute/compute_context.h"
  "format/speech_model.h -> compute/dequantize.h"
  "format/speech_model.h -> decoder/decoder_state.h"
  "format/text_model.cpp -> compute/dequantize.h"
  "format/text_model.h -> compute/compute_pool.h"
)

function(layer_of path out)
  if(path MATCHES "^([a-z_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    string(REGEX REPLACE "\\.[a-z]+$" "" stem "${path}")
    set(${out} ${stem} PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ENGINE_DIR} ${ENGINE_DIR}/*.h ${ENGINE_DIR}/*.cpp ${ENGINE_DIR}/*.inl)
set(errors "")
list(REMOVE_ITEM sources velmor.h)
foreach(source IN LISTS sources)
  layer_of(${source} from)
  if(NOT DEFINED rank_${from})
    string(APPEND errors "  ${source}: in no layer\n")
    continue()
  endif()
  file(STRINGS ${ENGINE_DIR}/${source} lines REGEX "^#include \"engine/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"engine/([^\"]+)\".*" "\\1" header "${line}")
    if(header STREQUAL "velmor.h")
      continue()
    endif()
    layer_of(${header} to)
    if(from STREQUAL to)
      continue()
    endif()
    if(NOT DEFINED rank_${to})
      string(APPEND errors "  ${source} -> ${header}: in no layer\n")
    elseif(NOT rank_${to} LESS rank_${from})
      if(NOT "${source} -> ${header}" IN_LIST known_exceptions)
        string(APPEND errors "  ${source} -> ${header}\n")
      endif()
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "engine includes that point up or sideways:\n${errors}")
endif()
