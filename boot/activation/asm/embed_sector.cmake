# Turns an assembled real-mode sector into a C++ source holding its bytes.
# -DINPUT=<bin> -DOUTPUT=<cpp> -DSIZE=<bytes> -DFUNCTION=<qualified name>
# -DHEADER=<include path> -DSOURCE=<asm name>
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
if(NOT size EQUAL SIZE)
  message(FATAL_ERROR "${SOURCE} assembles to ${size} bytes, not ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${SOURCE} by the build; do not edit.\n#include \"${HEADER}\"\n\nconst std::array<uint8_t, ${SIZE}>& ${FUNCTION}() noexcept {\n  static const std::array<uint8_t, ${SIZE}> bytes{{\n    ${bytes}\n  }};\n  return bytes;\n}\n")
