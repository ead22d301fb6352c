# cmake -DINPUT=<file.js> -DOUTPUT=<file.js> -P StripSourceMap.cmake
#   Copies a script without its closing "//# sourceMappingURL=" line.
file(READ "${INPUT}" text)
string(FIND "${text}" "\n//# sourceMappingURL=" at REVERSE)
if(at GREATER -1)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" 0 ${at} text)
endif()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
