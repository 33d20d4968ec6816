# Turns the assembled boot program into a C++ source holding its bytes.
# -DINPUT=<bin> -DOUTPUT=<cpp>
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
if(NOT size EQUAL 426)
  message(FATAL_ERROR "boot program is ${size} bytes, not 426")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from mbr_boot.asm by the build; do not edit.\n#include \"engine/schemes/mbr/mbr_sector.h\"\n\nnamespace Fdisk {\nnamespace Mbr {\n\nconst std::array<uint8_t, kBootProgramSize>& GetBootProgram() noexcept {\n  static const std::array<uint8_t, kBootProgramSize> program{{\n  ${bytes}\n  }};\n  return program;\n}\n\n}  // namespace Mbr\n}  // namespace Fdisk\n")
