# Writes the served front end into OUT: the two pages and the six assets, each asset
# renamed to <name>-<first 10 hex digits of its SHA-256>.<ext>, with every reference
# rewritten to the new names. The shared modules are hashed first because the page
# scripts import them, so their hashes cover the names they import.
#   cmake -DSRC=<frontend folder> -DOUT=<output folder> -P hash_assets.cmake
# OUT/files.txt lists the served paths, one per line.
if(NOT SRC OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DSRC=<frontend> -DOUT=<dir> -P hash_assets.cmake")
endif()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/assets")
set(served "")

# Replaces every reference in TEXT_VAR to an already hashed asset by its new name.
function(rewrite text_var)
  set(text "${${text_var}}")
  foreach(pair IN LISTS renamed)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 old)
    list(GET parts 1 new)
    string(REPLACE "./${old}\"" "./${new}\"" text "${text}")
    string(REPLACE "./assets/${old}\"" "./assets/${new}\"" text "${text}")
  endforeach()
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

set(renamed "")
foreach(asset event.js motion.js main.css widget.css main.js widget.js)
  file(READ "${SRC}/assets/${asset}" text)
  rewrite(text)
  string(SHA256 digest "${text}")
  string(SUBSTRING "${digest}" 0 10 short)
  string(REGEX REPLACE "^([a-z]+)\\.([a-z]+)$" "\\1-${short}.\\2" hashed "${asset}")
  file(WRITE "${OUT}/assets/${hashed}" "${text}")
  list(APPEND renamed "${asset}=${hashed}")
  list(APPEND served "/assets/${hashed}")
endforeach()

foreach(page index.html widget.html)
  file(READ "${SRC}/${page}" text)
  rewrite(text)
  file(WRITE "${OUT}/${page}" "${text}")
  list(APPEND served "/${page}")
endforeach()

list(SORT served)
string(REPLACE ";" "\n" listing "${served}")
file(WRITE "${OUT}/files.txt" "${listing}\n")
