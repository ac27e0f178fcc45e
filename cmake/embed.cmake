# cmake -DIN=file -DOUT=file.cc -DNAME=kName -P embed.cmake
# Writes the bytes of IN as ostrel::types::<NAME>Data and <NAME>Size.
get_filename_component(source ${IN} NAME)
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from ${source}. Do not edit.\n#include <cstddef>\n#include <cstdint>\nnamespace ostrel::types {\nextern const std::uint8_t ${NAME}Data[] = {\n${body}\n};\nextern const std::size_t ${NAME}Size = ${size};\n}  // namespace ostrel::types\n")
