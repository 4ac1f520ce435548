# Turns a binary file into a C++ source defining `const unsigned char NAME[]` and `NAME_size`.
function(velkor_embed_binary input symbol output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
  file(CONFIGURE OUTPUT "${output}" CONTENT
"// Generated from ${input}; do not edit.
#include <cstddef>
namespace velkor::embedded {
extern const unsigned char ${symbol}[];
extern const std::size_t ${symbol}_size;
const unsigned char ${symbol}[] = {
  ${bytes}
};
const std::size_t ${symbol}_size = ${size};
} // namespace velkor::embedded
" @ONLY)
endfunction()
