# Builds the served front end into OUT: the main page's modules (assets/main.js and
# assets/main/) bundled into one assets/main.js that still imports the shared module
# assets/event.js, then every asset named by its content hash (hash_assets.cmake).
#   cmake -DSRC=<frontend folder> -DOUT=<output folder> -DWORK=<scratch folder>
#         -DESBUILD=<esbuild> -P build.cmake
# OUT/files.txt lists the served paths, one per line.
if(NOT SRC OR NOT OUT OR NOT WORK OR NOT ESBUILD)
  message(FATAL_ERROR "usage: cmake -DSRC=<frontend> -DOUT=<dir> -DWORK=<dir> -DESBUILD=<esbuild> -P build.cmake")
endif()

# The bundle is written beside a copy of the shared module, so that its import of that
# module keeps the name "./event.js" that hash_assets.cmake rewrites.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${SRC}/index.html" "${SRC}/widget.html" "${SRC}/assets" DESTINATION "${WORK}")
# Run from the copy, so that the bundle's notes of where each part came from read
# "assets/main/..." wherever the build folder is.
execute_process(
  COMMAND "${ESBUILD}" assets/main.js --bundle --format=esm --charset=utf8 --log-level=warning
          "--external:${WORK}/assets/event.js" --outfile=assets/main.js --allow-overwrite
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "esbuild could not bundle ${SRC}/assets/main.js")
endif()
file(READ "${WORK}/assets/main.js" bundle)
if(bundle MATCHES "from \"\\.\\./|from \"\\./main/")
  message(FATAL_ERROR "the bundled main script still imports a module of its own")
endif()
file(REMOVE_RECURSE "${WORK}/assets/main")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSRC=${WORK}" "-DOUT=${OUT}" -P "${CMAKE_CURRENT_LIST_DIR}/hash_assets.cmake"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "hashing the front end failed")
endif()
