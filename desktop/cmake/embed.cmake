# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> -P embed.cmake
# Writes a C++ source that defines `std::string_view orva::desktop::embedded::<symbol>()` returning
# the bytes of the file.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.new
"// Made at build time from ${INPUT}.
#include <string_view>
namespace orva::desktop::embedded {
namespace { const unsigned char bytes[] = {\n${bytes}0x00}; }
std::string_view ${NAME}() { return {reinterpret_cast<const char*>(bytes), ${size}}; }
}
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
