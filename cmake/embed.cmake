# Writes OUTPUT: a C++ file defining haldrix::embedded::SYMBOL, a string_view
# over the bytes of INPUT. Run as `cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed.cmake`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace haldrix::embedded {\n\n"
  "namespace {\n"
  "constexpr char kData[] = {\n${bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(kData, ${size});\n\n"
  "}  // namespace haldrix::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
