/*
 * Builds the VMDK layer's error records and does its small text, counting and geometry work. The
 * two error builders share one table from code to message, and hang an inner error underneath only
 * when it is a failure. The two text converters mirror each other: strict Unicode first, then
 * ICU's default converter, then an empty string. The functions share no state, so they can be
 * called in any order.
 */
#include "vdisk/vmdk_shared.h"

#include <unicode/ucnv.h>

#include <vector>

#include "common/text.h"

namespace VirtualDisks {
namespace {

const char* TextOf(uint32_t code) noexcept {
  switch (code) {
    case kUnknownFormat:
      return "Error: unknown format of the virtual disk.";
    case kOpenFailed:
      return "Error: unable to open virtual disk.";
    case kCorrupted:
      return "Error: virtual disk corrupted.";
    case kReadOnly:
      return "Error: disk is read-only.";
    case kCreateFailed:
      return "Error: unable to create virtual disk.";
    case kReadFailed:
      return "Error: unable to read data.";
    case kWriteFailed:
      return "Error: unable to write data.";
    // A code outside the list borrows the corruption text, while the error record still carries
    // the code it was given.
    default:
      return "Error: virtual disk corrupted.";
  }
}

// Works on ASCII alone and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// unchanged.
char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Common::Error VmdkError(uint64_t lineTag, uint32_t code, const Common::Error& inner) {
  Common::Error error(lineTag, code, TextOf(code));
  if (inner.Failed()) error.SetReason(inner);
  return error;
}

// For an image a.vmdk and kOpenFailed the text reads "Error: unable to open virtual disk.
// (a.vmdk)".
Common::Error VmdkErrorNaming(uint64_t lineTag, uint32_t code, const std::string& name,
                              const Common::Error& inner) {
  std::string text = TextOf(code);
  text += " (";
  text += name;
  text += ")";
  Common::Error error(lineTag, code, text.c_str());
  if (inner.Failed()) error.SetReason(inner);
  return error;
}

// Tells equal from unequal and gives no order, so it cannot serve as a sort predicate.
uint32_t CompareNoCase(const std::string& a, const std::string& b) noexcept {
  if (a.size() != b.size()) return 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return 1;
  }
  return 0;
}

// With value 1000 and unit 512 it answers 1 and leaves value at 1024; an exact multiple stays as
// it is. A zero unit answers 0 and leaves value alone, which also avoids dividing by zero.
uint32_t RoundUpToMultiple(uint32_t& value, uint32_t unit) noexcept {
  if (unit == 0) return 0;
  const uint32_t quotient = value / unit;
  if (value % unit != 0) value = (quotient + 1) * unit;
  return quotient;
}

// `sectors` must not exceed `remaining`, which is unsigned and would wrap.
void AdvanceRun(uint64_t& sector, uint8_t*& buffer, uint64_t& remaining, uint32_t sectors, uint32_t bytes) noexcept {
  sector += sectors;
  buffer += bytes;
  remaining -= sectors;
}

std::u16string ToWide(const std::string& text) {
  std::u16string out;
  if (Common::Utf8ToUtf16(out, text)) return out;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(nullptr, &status);
  // Drops whatever the failed UTF-8 attempt may have left, so that a failure from here on answers
  // an empty string.
  out.clear();
  if (U_FAILURE(status) || converter == nullptr) return out;
  std::vector<UChar> units(text.size() * 2 + 2);
  const int32_t n = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
  ucnv_close(converter);
  // The status has to be tested before n is used: on overflow ICU answers the length it needed,
  // which is larger than the buffer.
  if (U_SUCCESS(status) && n >= 0) out.assign(reinterpret_cast<const char16_t*>(units.data()), n);
  return out;
}

std::string ToNarrow(const std::u16string& text) {
  std::string out;
  if (Common::Utf16ToUtf8(out, text)) return out;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(nullptr, &status);
  out.clear();
  if (U_FAILURE(status) || converter == nullptr) return out;
  std::vector<char> bytes(text.size() * 4 + 4);
  const int32_t n = ucnv_fromUChars(converter, bytes.data(), static_cast<int32_t>(bytes.size()),
                                    reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                                    &status);
  ucnv_close(converter);
  if (U_SUCCESS(status) && n >= 0) out.assign(bytes.data(), n);
  return out;
}

// The result is the last address of the disk, not a set of counts: head and cylinder count from 0,
// sector from 1. Head 15 therefore means 16 heads.
Fdisk::Locus ComputeGeometry(uint32_t adapterType, uint64_t capacity) noexcept {
  Fdisk::Locus locus{0, 0, 0};
  uint32_t perCylinder = 0;
  const bool huge = capacity >= (uint64_t{1} << 32);
  if (adapterType == kAdapterIde) {
    locus.sector = 63;
    if (!huge && capacity <= 1033199) {
      locus.head = 15;
    } else if (!huge && capacity <= 2065391) {
      locus.head = 31;
    } else if (!huge && capacity <= 4129775) {
      locus.head = 63;
    } else if (!huge && capacity <= 8258543) {
      locus.head = 127;
    } else {
      locus.head = 254;
    }
  } else if (adapterType == kAdapterScsi) {
    if (!huge && capacity <= 0x1FFFFF) {
      locus.sector = 32;
      locus.head = 63;
    } else if (!huge && capacity <= 0x3FFFFF) {
      locus.sector = 32;
      locus.head = 127;
    } else {
      locus.sector = 63;
      locus.head = 254;
    }
  } else {
    return locus;
  }
  perCylinder = uint32_t{locus.sector} * (uint32_t{locus.head} + 1);
  locus.cylinder = capacity / perCylinder;
  // An exact fit would otherwise name the cylinder after the last. SCSI with 2,048,000 sectors has
  // 32 * 64 = 2048 per cylinder, so 1000 becomes 999; one sector more gives 1000. Zero capacity
  // stays at cylinder 0.
  if (capacity % perCylinder == 0 && locus.cylinder > 0) locus.cylinder -= 1;
  return locus;
}

}  // namespace VirtualDisks
