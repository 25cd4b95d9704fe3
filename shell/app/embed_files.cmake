# Script mode: compresses each file with brotli and writes the C++ map of them.
#   cmake -DROOT=<dir> -DFILES=<a,b,...> -DOUTPUT=<file.cpp> -DBROTLI=<brotli> -DWORK=<dir> -P embed_files.cmake
#   or -DLISTING=<file> in place of FILES: one served path ("/index.html") per line.
if(LISTING)
  file(STRINGS "${LISTING}" lines)
  set(FILES "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^/" "" line "${line}")
    list(APPEND FILES "${line}")
  endforeach()
else()
  string(REPLACE "," ";" FILES "${FILES}")
endif()
file(MAKE_DIRECTORY ${WORK})
set(body "")
set(table "")
set(index 0)
foreach(rel IN LISTS FILES)
  set(src ${ROOT}/${rel})
  set(packed ${WORK}/${index}.br)
  execute_process(COMMAND ${BROTLI} -q 11 -f -o ${packed} ${src} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${src}")
  endif()
  file(SIZE ${src} original)
  file(READ ${packed} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR packed_size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file_${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"/${rel}\", {file_${index}, ${packed_size}}, ${original}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${ROOT}: each file brotli-compressed.
#include \"shell/app/embedded_files.h\"
namespace brenvik {
namespace {
${body}
const EmbeddedFile files[] = {
${table}};
}  // namespace
std::span<const EmbeddedFile> embedded_files() { return files; }
}  // namespace brenvik
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
