# cmake -DIN=file -DOUT=file.cc -P embed.cmake
# Writes the bytes of IN as ostrel::types::kDescriptorSet.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from the ostrel.v0 descriptor set. Do not edit.\n#include <cstddef>\n#include <cstdint>\nnamespace ostrel::types {\nextern const std::uint8_t kDescriptorSetData[] = {\n${body}\n};\nextern const std::size_t kDescriptorSetSize = ${size};\n}  // namespace ostrel::types\n")
