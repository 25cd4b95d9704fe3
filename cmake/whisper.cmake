# whisper.cpp and ggml, built once by scripts/setup.d/10-whisper-source.sh into
# .deps/whisper-install (Release, CPU only, static); every build configuration links the
# same installed libraries instead of building them again.
#
# ggml's matrix products run in Debian's OpenMP build of OpenBLAS, and its threads are GNU
# OpenMP's (libgomp, also with clang, whose -fopenmp would mean LLVM's runtime: one
# runtime serves ggml and OpenBLAS; CTranslate2's wheel brings a renamed copy of libgomp,
# a second runtime with threads of its own). The pthread build of OpenBLAS has the same
# name, libopenblas.so.0, and the alternatives system may prefer it, so the OpenMP one is
# linked from its own folder and that folder is the programs' run path, in the build tree
# and installed (cmake/install.cmake).
#
#   brenvik::whisper   the static libraries with whisper.h; BRENVIK_WHISPER_VERSION is the
#                      version they were built from, checked against the library at load,
#                      and BRENVIK_WHISPER_BUILD the kind of build the set-up step made:
#                      "native" (for this machine's processor) or "portable" (any x86-64).
set(BRENVIK_WHISPER_VERSION 1.8.5)
set(BRENVIK_WHISPER_PREFIX ${CMAKE_SOURCE_DIR}/.deps/whisper-install CACHE PATH
    "Where the set-up step installed whisper.cpp")
set(BRENVIK_OPENBLAS_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp CACHE PATH
    "The folder of OpenBLAS's OpenMP build (libopenblas-openmp-dev)")

if(NOT TARGET brenvik::whisper)
  set(_whisper_libs whisper ggml ggml-blas ggml-cpu ggml-base)
  foreach(lib IN LISTS _whisper_libs)
    set(_path ${BRENVIK_WHISPER_PREFIX}/lib/lib${lib}.a)
    if(NOT EXISTS ${_path})
      message(FATAL_ERROR "${_path} is missing: run scripts/setup.sh first")
    endif()
    add_library(brenvik_whisper_${lib} STATIC IMPORTED)
    set_target_properties(brenvik_whisper_${lib} PROPERTIES IMPORTED_LOCATION ${_path})
  endforeach()
  # An install without a stamp naming its kind predates the native build: set-up makes
  # it again.
  set(BRENVIK_WHISPER_BUILD "")
  foreach(kind native portable)
    if(EXISTS ${BRENVIK_WHISPER_PREFIX}/.built-${BRENVIK_WHISPER_VERSION}-${kind})
      set(BRENVIK_WHISPER_BUILD ${kind})
    endif()
  endforeach()
  if(NOT BRENVIK_WHISPER_BUILD)
    message(FATAL_ERROR "whisper.cpp ${BRENVIK_WHISPER_VERSION} is not built in "
                        "${BRENVIK_WHISPER_PREFIX}: run scripts/setup.sh first")
  endif()
  if(NOT EXISTS ${BRENVIK_OPENBLAS_DIR}/libopenblas.so)
    message(FATAL_ERROR "${BRENVIK_OPENBLAS_DIR}/libopenblas.so is missing: run scripts/setup.sh "
                        "first (libopenblas-openmp-dev)")
  endif()
  # By its full path, so that the build tree's run path names its folder.
  add_library(brenvik_openblas SHARED IMPORTED)
  set_target_properties(brenvik_openblas PROPERTIES IMPORTED_LOCATION
                                                    ${BRENVIK_OPENBLAS_DIR}/libopenblas.so)
  add_library(brenvik_whisper INTERFACE)
  # The static libraries refer to each other from left to right.
  target_link_libraries(brenvik_whisper INTERFACE brenvik_whisper_whisper brenvik_whisper_ggml
                        brenvik_whisper_ggml-blas brenvik_whisper_ggml-cpu
                        brenvik_whisper_ggml-base brenvik_openblas gomp Threads::Threads
                        ${CMAKE_DL_LIBS} m)
  target_include_directories(brenvik_whisper SYSTEM INTERFACE ${BRENVIK_WHISPER_PREFIX}/include)
  target_compile_definitions(brenvik_whisper
                             INTERFACE BRENVIK_WHISPER_VERSION="${BRENVIK_WHISPER_VERSION}"
                                       BRENVIK_WHISPER_BUILD="${BRENVIK_WHISPER_BUILD}")
  add_library(brenvik::whisper ALIAS brenvik_whisper)
endif()
