# cmake -DOUTPUT=<file.cpp> -DBASE=<folder> [-DGENERATED=<folder>] -DFILES="<a;b;…>" -P Embed.cmake
#   Writes a C++ source holding each file (named by its path below BASE, or below GENERATED for
#   files the build made) as a byte array, so the program carries its templates, style sheets
#   and scripts inside the binary.
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  if(GENERATED AND file MATCHES "^${GENERATED}/")
    file(RELATIVE_PATH name "${GENERATED}" "${file}")
  else()
    file(RELATIVE_PATH name "${BASE}" "${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the files below src/web; do not edit.\n"
"#include \"web/embedded.hpp\"\n\n"
"namespace telvaro::web {\nnamespace {\n${body}\n"
"const EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n"
"std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n"
"}  // namespace telvaro::web\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
