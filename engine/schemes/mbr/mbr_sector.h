#pragma once
// The on-disk form of MBR and extended boot record sectors: the 86-byte
// table image (hidden-type block, disk signature, four entries, boot
// signature), the 16-byte entry, the type codes the tables interpret and the
// CHS fields. Bytes only; which entry goes where is the table set's business.
#include <array>
#include <cstdint>

#include "engine/platform/simple_disk.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"

namespace Fdisk {
namespace Mbr {

// Table sectors are built as 512-byte images whatever the device's sector.
constexpr uint32_t kTableSectorSize = 512;
constexpr uint32_t kBootProgramSize = 426;
constexpr uint32_t kTableImageSize = 86;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kSlotCount = 4;

// Offsets inside the table image (sector offset - 426).
constexpr uint32_t kImageHiddenBlock = 0;
constexpr uint32_t kImageSavedTypes = 4;
constexpr uint32_t kImageBlockChecksum = 11;
constexpr uint32_t kImageBlockLength = 12;
constexpr uint32_t kHiddenBlockSize = 14;
constexpr uint32_t kImageDiskSignature = 14;
constexpr uint32_t kImageEntries = 20;
constexpr uint32_t kImageBootSignature = 84;
constexpr uint16_t kBootSignature = 0xAA55;

// Offsets inside an entry.
constexpr uint32_t kEntryBootIndicator = 0;
constexpr uint32_t kEntryFirstChs = 1;
constexpr uint32_t kEntryType = 4;
constexpr uint32_t kEntryLastChs = 5;
constexpr uint32_t kEntryStart = 8;
constexpr uint32_t kEntryCount = 12;
constexpr uint8_t kActiveBit = 0x80;

// Type codes with a meaning of their own.
constexpr uint32_t kTypeEmpty = 0x00;
constexpr uint32_t kTypeExtendedChs = 0x05;
constexpr uint32_t kTypeExtendedLba = 0x0F;
constexpr uint32_t kTypeExtendedLinux = 0x85;
constexpr uint32_t kTypeHiddenOther = 0xBB;
constexpr uint32_t kTypeHiddenBit = 0x10;
constexpr uint32_t kTypeGptProtective = 0xEE;

// Sector numbers of a table never reach 0xFFFFFFFF.
constexpr uint64_t kLastTableSector = 0xFFFFFFFEull;

using TableImage = std::array<uint8_t, kTableImageSize>;
using EntryBytes = std::array<uint8_t, kEntrySize>;

// 0x05, 0x0F, 0x85.
bool IsContainerType(uint32_t type) noexcept;
// 0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E.
bool IsFatOrNtfsType(uint32_t type) noexcept;

// Bytes 510-511 of a 512-byte sector are 0x55, 0xAA.
bool HasBootSignature(const uint8_t* sector) noexcept;

// 86 zero bytes, the boot signature and 4 random bytes of disk signature.
TableImage NewTableImage();
// Length 14 and the 14 bytes summing to 0 modulo 256.
bool IsHiddenBlockValid(const TableImage& image) noexcept;
// Writes the block's length and checksum over its current bytes.
void SealHiddenBlock(TableImage& image) noexcept;
// The saved type of a slot as the block holds it (valid or not).
uint8_t GetSavedType(const TableImage& image, uint32_t slot) noexcept;
// Stores the byte and seals the block.
void SetSavedType(TableImage& image, uint32_t slot, uint8_t type) noexcept;

uint32_t GetDiskSignature(const TableImage& image) noexcept;
void SetDiskSignature(TableImage& image, uint32_t signature) noexcept;

EntryBytes GetEntry(const TableImage& image, uint32_t slot) noexcept;
void SetEntry(TableImage& image, uint32_t slot, const EntryBytes& entry) noexcept;

uint32_t GetEntryStart(const EntryBytes& entry) noexcept;
uint32_t GetEntryCount(const EntryBytes& entry) noexcept;
void SetEntryStart(EntryBytes& entry, uint32_t start) noexcept;
void SetEntryCount(EntryBytes& entry, uint32_t count) noexcept;

// Type byte and start field zero.
bool IsSlotFree(const EntryBytes& entry) noexcept;
// Type byte, last CHS and start field zero: what the automatic slot choice
// takes.
bool IsSlotFreeForChoice(const EntryBytes& entry) noexcept;

// A decoded type: the type the user sees and how it is hidden.
struct DecodedType {
  uint32_t type;
  HiddenMode mode;
};
// `saved` is the slot's saved type from a valid block, 0 otherwise.
DecodedType DecodeType(const EntryBytes& entry, uint8_t saved) noexcept;
// The on-disk type byte of `type` in `mode`.
uint8_t EncodeTypeByte(uint32_t type, HiddenMode mode) noexcept;
// What the slot's saved-type byte must hold for `type` in `mode`; false
// when the block is left as it is (FAT and NTFS types outside mode Nt).
bool SavedTypeFor(uint32_t type, HiddenMode mode, uint8_t& saved) noexcept;

// The LBA or CHS form of `type` for an entry in the MBR (`inMbr`) or in an
// EBR whose last sector is `lastSector`; other types come back unchanged.
uint32_t ChooseTypeForm(uint32_t type, bool inMbr, uint64_t lastSector, uint64_t count,
                        uint64_t maxChsSector) noexcept;

// The highest sector CHS addresses under the geometry (cylinder at most
// 1023), 0xFFFFFFFE when larger.
uint64_t GetMaxChsSector(const Locus& maxLocus) noexcept;
// Fills both CHS fields of the entry from absolute sectors; the boot
// indicator and the type byte stay.
void FillChs(EntryBytes& entry, uint64_t first, uint64_t last, const SimpleDisk& disk);

// The built-in boot program, bytes 0 to 425 of a new MBR.
const std::array<uint8_t, kBootProgramSize>& GetBootProgram() noexcept;

}  // namespace Mbr
}  // namespace Fdisk
