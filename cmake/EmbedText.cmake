# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> -P EmbedText.cmake
# Writes a C++ source that defines `const char NAME[]` (the file's bytes and a terminating zero)
# and `const std::size_t NAME_size` (the byte count without that zero), in namespace orva::core.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(REGEX REPLACE "(('[^']*',){32})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Made at build time from ${INPUT}.\n#include <cstddef>\n\nnamespace orva::core {\n\n"
  "extern const char ${NAME}[];\nextern const std::size_t ${NAME}_size;\n"
  "const char ${NAME}[] = {\n    ${bytes}'\\0'};\nconst std::size_t ${NAME}_size = ${size};\n\n}  // namespace orva::core\n")
