# Turns files into a C++ source of byte arrays, for the window's fonts and backdrop.
# Usage: cmake -DOUT=gen.cpp -DNAMES="a;b" -DFILES="x.ttf;y.png" -P embed.cmake
# Each file becomes `extern const unsigned char NAME[]` and `extern const std::size_t
# NAME_size` in namespace zorv::assets.
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
set(body "// Generated from assets/ by cmake/embed.cmake; do not edit.\n#include <cstddef>\n\nnamespace zorv::assets {\n")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Forty bytes a line: "0xAB," each.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){40})" "\\1\n" bytes "${bytes}")
  string(APPEND body "extern const unsigned char ${name}[] = {\n${bytes}};\nextern const std::size_t ${name}_size = ${size};\n\n")
endforeach()
string(APPEND body "}  // namespace zorv::assets\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
