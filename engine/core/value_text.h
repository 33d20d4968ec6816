#pragma once
// Engine values as 8-bit text, for the value codecs, the external identifier,
// the log streams and a few operations. None of these fails.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {

std::string ToStringBool(bool value);
// The character 0 gives the empty text.
std::string ToStringChar(char value);
std::string ToStringByte(unsigned char value);
std::string ToStringInt(int32_t value);
std::string ToStringUInt(uint32_t value);
std::string ToStringULong(ULong32 value);
std::string ToStringULong(uint32_t value);
// Any other argument type would be narrowed on one build and not the other.
template <class T>
std::string ToStringULong(T value) = delete;
std::string ToStringId(InternalID id);
std::string ToStringUInt64(uint64_t value);
// "%15.15e" with the zeros before the exponent removed ("1.5e+00", "2.e+00").
std::string ToStringDouble(double value);
std::string ToStringGuid(Common::GuidTemplate<true> guid);
// The encoded text of the string's units up to the first 0 unit.
std::string ToStringWide(const std::u16string& value);
// Each unit up to the first 0 unit becomes its low byte as a raw character
// followed by its high byte as two lower-case hex digits. The result is a
// stored form and may hold any byte, 0 included; it is kept length-counted.
std::string EncodeWideAsText(const char16_t* text);
// Values 0 to 20 by name, others as "(0x%02X)".
std::string ToStringFsType(uint32_t value);
std::string ToStringCopy(const std::string& value);

}  // namespace Fdisk
