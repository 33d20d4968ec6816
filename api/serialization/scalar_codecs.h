#pragma once
// The text of every single value of a command text that is neither an
// enumeration nor a container, and the escaping that keeps "(" and ")" out
// of every value's text so that they only ever mean element brackets.
#include <cstdint>
#include <string>

#include "api/commandbase/parameter_types.h"
#include "api/commands/symbol.h"
#include "api/serialization/bracket_text.h"
#include "common/guid.h"
#include "component/mount_point.h"
#include "engine/core/base/named_vars.h"
#include "engine/operations/copy_values.h"
#include "engine/schemes/apple/apple_type_names.h"
#include "engine/schemes/gpt/gpt_type_guids.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {

// 0x100C04: a number, truth value or character text that does not read.
constexpr uint32_t kConversionFailedCode = 0x100C04;
constexpr uint32_t kConversionFailedMessage = 2421;

// "<:" and ":>" are doubled first, then "(" becomes "<:" and ")" ":>".
void EscapeText(std::string& text);
void UnescapeText(std::string& text);

// One bare element of the escaped text.
void WriteScalarText(TextWriter& writer, const std::string& text);
// The same, taking over the text where it needs no escaping.
void WriteScalarText(TextWriter& writer, std::string&& text);
// The text WriteScalarText gives that lone element, appended to `out`.
void AppendScalarText(std::string& out, const std::string& text);
// The next element's whole text, unescaped.
void ReadScalarText(TextReader& reader, std::string& text);
std::string ReadScalarText(TextReader& reader);
// 8-bit strings: the escaped text appended as it is, and read back from the
// reader's whole text, blanks and all.
void WriteRawText(TextWriter& writer, const std::string& text);
void ReadRawText(TextReader& reader, std::string& text);

void WriteValue(TextWriter& writer, const bool& value);
void WriteValue(TextWriter& writer, const char& value);
void WriteValue(TextWriter& writer, const unsigned char& value);
void WriteValue(TextWriter& writer, const int32_t& value);
void WriteValue(TextWriter& writer, const uint32_t& value);
void WriteValue(TextWriter& writer, const Fdisk::ULong32& value);
void WriteValue(TextWriter& writer, const uint64_t& value);
// In the C locale, whatever the host's.
void WriteValue(TextWriter& writer, const double& value);
void WriteValue(TextWriter& writer, const std::string& value);
void WriteValue(TextWriter& writer, const std::u16string& value);
void WriteValue(TextWriter& writer, const Common::Guid& value);
void WriteValue(TextWriter& writer, const Symbol& value);
void WriteValue(TextWriter& writer, const Fdisk::ApplePT::ApplePartitionType& value);
void WriteValue(TextWriter& writer, const Fdisk::Gpt::Attributes& value);
void WriteValue(TextWriter& writer, const Fdisk::MountPoint& value);
void WriteValue(TextWriter& writer, const Fdisk::CopyFileQuery& value);
void WriteValue(TextWriter& writer, const LdmOpRequest& value);

void ReadValue(TextReader& reader, bool& value);
void ReadValue(TextReader& reader, char& value);
void ReadValue(TextReader& reader, unsigned char& value);
void ReadValue(TextReader& reader, int32_t& value);
void ReadValue(TextReader& reader, uint32_t& value);
void ReadValue(TextReader& reader, Fdisk::ULong32& value);
void ReadValue(TextReader& reader, uint64_t& value);
void ReadValue(TextReader& reader, double& value);
void ReadValue(TextReader& reader, std::string& value);
void ReadValue(TextReader& reader, std::u16string& value);
// Text that is not a GUID gives the null GUID.
void ReadValue(TextReader& reader, Common::Guid& value);
void ReadValue(TextReader& reader, Symbol& value);
void ReadValue(TextReader& reader, Fdisk::ApplePT::ApplePartitionType& value);
void ReadValue(TextReader& reader, Fdisk::Gpt::Attributes& value);
// The path ends at its first NUL unit, as written. A drive-letter root gets
// its letter upper-cased; a root whose first unit is not a letter fails
// with 0x100404.
void ReadValue(TextReader& reader, Fdisk::MountPoint& value);
void ReadValue(TextReader& reader, Fdisk::CopyFileQuery& value);
void ReadValue(TextReader& reader, LdmOpRequest& value);

// One field of a record, always a wrapped element of its own.
template <class T>
void WriteField(TextWriter& writer, const T& value) {
  TextWriter field(writer.GetDepth() + 1);
  WriteValue(field, value);
  const uint32_t count = field.GetCount();
  writer.AddElement(field.TakeText(), count);
}

template <class T>
void ReadField(TextReader& reader, T& value) {
  TextReader field = reader.ReadElement();
  ReadValue(field, value);
}

}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
