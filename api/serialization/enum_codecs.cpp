#include "api/serialization/enum_codecs.h"

#include "api/view/api_error.h"
#include "api/serialization/scalar_codecs.h"
#include "common/line_tag.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/value_text.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {

namespace {

// Function-local statics: built once, also when first users race.
const EnumNames<Fdisk::fs_type>& FsTypeNames() {
  static const EnumNames<Fdisk::fs_type> table = [] {
    EnumNames<Fdisk::fs_type> names;
    // The log names of the engine, less ReFS, which command text never names.
    for (uint32_t value = Fdisk::FsTypes::kNone; value <= Fdisk::FsTypes::kLinuxSwap; ++value) {
      if (value == Fdisk::FsTypes::kRefs) continue;
      names.Add(Fdisk::fs_type(value), Fdisk::ToStringFsType(value).c_str());
    }
    return names;
  }();
  return table;
}

const EnumNames<Fdisk::LdmVolType>& LdmVolTypeNames() {
  static const EnumNames<Fdisk::LdmVolType> table = [] {
    EnumNames<Fdisk::LdmVolType> names;
    for (uint32_t value = 1; value <= static_cast<uint32_t>(Fdisk::LdmVolType::kRaid01); ++value)
      names.Add(static_cast<Fdisk::LdmVolType>(value), Fdisk::LdmVolTypeText(value));
    return names;
  }();
  return table;
}

const EnumNames<Fdisk::PS::Type>& SchemeTypeNames() {
  static const EnumNames<Fdisk::PS::Type> table = [] {
    EnumNames<Fdisk::PS::Type> names;
    names.Add(Fdisk::PS::kRaw, "RAW");
    names.Add(Fdisk::PS::kMbr, "MBR");
    names.Add(Fdisk::PS::kApple, "APM");
    names.Add(Fdisk::PS::kGpt, "GPT");
    names.Add(Fdisk::PS::kLdm, "LDM");
    names.Add(Fdisk::PS::kMD, "MD");
    names.Add(Fdisk::PS::kLvm, "LVM");
    return names;
  }();
  return table;
}

const EnumNames<Fdisk::Mbr::HiddenMode>& HiddenModeNames() {
  static const EnumNames<Fdisk::Mbr::HiddenMode> table = [] {
    EnumNames<Fdisk::Mbr::HiddenMode> names;
    for (uint32_t value = 0; value <= static_cast<uint32_t>(Fdisk::Mbr::HiddenMode::kNT); ++value)
      names.Add(static_cast<Fdisk::Mbr::HiddenMode>(value), Fdisk::HiddenModeText(value));
    return names;
  }();
  return table;
}

const EnumNames<Fdisk::FixHDDSignature::ID>& FixSignatureNames() {
  static const EnumNames<Fdisk::FixHDDSignature::ID> table = [] {
    EnumNames<Fdisk::FixHDDSignature::ID> names;
    names.Add(Fdisk::FixHDDSignature::kLeave, "LEAVE");
    names.Add(Fdisk::FixHDDSignature::kCopy, "COPY");
    return names;
  }();
  return table;
}

template <class E>
void WriteName(TextWriter& writer, const EnumNames<E>& names, E value) {
  const std::string* name = names.FindName(value);
  if (name == nullptr) ThrowError(COMMON_LINE_TAG, Codes::kUnsupportedValue, Messages::kUnsupportedValue);
  WriteScalarText(writer, *name);
}

template <class E>
void ReadName(TextReader& reader, const EnumNames<E>& names, E& value) {
  const std::string text = ReadScalarText(reader);
  if (!names.FindValue(text, value)) ThrowError(COMMON_LINE_TAG, Codes::kScriptFormat, Messages::kScriptFormat);
}

}  // namespace

void WriteValue(TextWriter& writer, const Fdisk::fs_type& value) { WriteName(writer, FsTypeNames(), value); }
void WriteValue(TextWriter& writer, const Fdisk::LdmVolType& value) { WriteName(writer, LdmVolTypeNames(), value); }
void WriteValue(TextWriter& writer, const Fdisk::PS::Type& value) { WriteName(writer, SchemeTypeNames(), value); }
void WriteValue(TextWriter& writer, const Fdisk::Mbr::HiddenMode& value) {
  WriteName(writer, HiddenModeNames(), value);
}
void WriteValue(TextWriter& writer, const Fdisk::FixHDDSignature::ID& value) {
  WriteName(writer, FixSignatureNames(), value);
}

void ReadValue(TextReader& reader, Fdisk::fs_type& value) { ReadName(reader, FsTypeNames(), value); }
void ReadValue(TextReader& reader, Fdisk::LdmVolType& value) { ReadName(reader, LdmVolTypeNames(), value); }
void ReadValue(TextReader& reader, Fdisk::PS::Type& value) { ReadName(reader, SchemeTypeNames(), value); }
void ReadValue(TextReader& reader, Fdisk::Mbr::HiddenMode& value) { ReadName(reader, HiddenModeNames(), value); }
void ReadValue(TextReader& reader, Fdisk::FixHDDSignature::ID& value) {
  ReadName(reader, FixSignatureNames(), value);
}

}  // namespace Detail
}  // namespace Serialization

namespace Detail {

namespace {
// The scheme-kind names of the object model; equal names are one pointer.
const char* const kMbrScheme = "Mbr";
const char* const kGptScheme = "Gpt";
const char* const kLdmScheme = "Ldm";
const char* const kRawScheme = "Raw";
}  // namespace

SchemeStack UninitializedDiskSchemes() { return {kRawScheme}; }
SchemeStack BasicMbrDiskSchemes() { return {kMbrScheme, kRawScheme}; }
SchemeStack BasicGptDiskSchemes() { return {kGptScheme, kMbrScheme, kRawScheme}; }
SchemeStack DynamicMbrDiskSchemes() { return {kLdmScheme, kMbrScheme, kRawScheme}; }
SchemeStack DynamicGptDiskSchemes() { return {kLdmScheme, kGptScheme, kMbrScheme, kRawScheme}; }

}  // namespace Detail
}  // namespace Zoapi
