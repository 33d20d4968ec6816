#pragma once
// Small routines every part of the VMDK layer uses: word comparison of
// descriptor text, rounding, the running transfer, text conversion, the
// adapter codes and the geometry an adapter gives a capacity. VMDK sectors
// are always 512 bytes.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace VirtualDisks {

constexpr uint32_t kSectorBytes = 512;

// Adapter codes.
constexpr uint32_t kAdapterNone = 0;
constexpr uint32_t kAdapterScsi = 1;
constexpr uint32_t kAdapterIde = 3;

// The layer's failure codes.
constexpr uint32_t kUnknownFormat = 0x3C0000;
constexpr uint32_t kOpenFailed = 0x3C0002;
constexpr uint32_t kCorrupted = 0x3C0003;
constexpr uint32_t kReadOnly = 0x3C0004;
constexpr uint32_t kCreateFailed = 0x3C0005;
constexpr uint32_t kReadFailed = 0x3C0006;
constexpr uint32_t kWriteFailed = 0x3C0007;

// The error of one of the codes above with its text; `inner` becomes its
// reason when it is a failure.
Common::Error VmdkError(uint64_t lineTag, uint32_t code, const Common::Error& inner = Common::Error());
// The same with the image's name after the text.
Common::Error VmdkErrorNaming(uint64_t lineTag, uint32_t code, const std::string& name,
                              const Common::Error& inner = Common::Error());

// 0 when both have the same length and bytes after upper-casing ASCII
// letters, 1 otherwise.
uint32_t CompareNoCase(const std::string& a, const std::string& b) noexcept;
inline bool SameWord(const std::string& a, const std::string& b) noexcept { return CompareNoCase(a, b) == 0; }

// Raises `value` to the next multiple of `unit` and answers value / unit as
// it was before (rounded down).
uint32_t RoundUpToMultiple(uint32_t& value, uint32_t unit) noexcept;

// After a piece of a transfer: the sector moves on, the buffer by the bytes
// and the remaining count goes down.
void AdvanceRun(uint64_t& sector, uint8_t*& buffer, uint64_t& remaining, uint32_t sectors, uint32_t bytes) noexcept;
inline void AdvanceRun(uint64_t& sector, uint8_t*& buffer, uint64_t& remaining, uint32_t sectors) noexcept {
  AdvanceRun(sector, buffer, remaining, sectors, sectors * kSectorBytes);
}

// UTF-8 both ways; text that is not UTF-8 goes through ICU's default
// converter.
std::u16string ToWide(const std::string& text);
std::string ToNarrow(const std::u16string& text);

// The cylinder/head/sector geometry of an adapter and a capacity in
// sectors; the zero locus for an adapter other than SCSI or IDE.
Fdisk::Locus ComputeGeometry(uint32_t adapterType, uint64_t capacity) noexcept;

}  // namespace VirtualDisks
