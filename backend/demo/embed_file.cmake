# Writes a C++ source holding one file's bytes: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT}; do not edit.\n#include <string>\n\nnamespace velmora::backend::domain {\n\n"
"std::string ${FUNCTION}() {\n  static const char bytes[] = {${bytes}};\n  return std::string(bytes, sizeof bytes);\n}\n\n}\n")
