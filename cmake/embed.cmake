# Writes OUTPUT, a C++ source defining kivo::NAME as the bytes of INPUT.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace kivo {\n"
  "namespace {\n"
  "constexpr char bytes[] = {${chars} '\\0'};\n"
  "}\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(bytes, ${size});\n"
  "}\n")
