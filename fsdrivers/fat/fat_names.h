#pragma once
// FAT directory entries and the rules about their names: the 8.3 short
// name and how it shows, the long-name pieces with their checksum, whether
// a name is itself a short name, and a fresh unique short name for a long
// one (a numeric tail, then the hexadecimal form).
#include <cstdint>
#include <string>
#include <vector>

namespace FatEntry {

constexpr uint32_t kBytes = 32;
constexpr uint32_t kNameBytes = 11;
constexpr uint32_t kAttributes = 11;
constexpr uint32_t kCaseFlags = 12;
constexpr uint32_t kCreateTenths = 13;
constexpr uint32_t kCreateTime = 14;
constexpr uint32_t kCreateDate = 16;
constexpr uint32_t kAccessDate = 18;
constexpr uint32_t kClusterHigh = 20;
constexpr uint32_t kWriteTime = 22;
constexpr uint32_t kWriteDate = 24;
constexpr uint32_t kClusterLow = 26;
constexpr uint32_t kSize = 28;

constexpr uint8_t kEnd = 0x00;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kEscapedE5 = 0x05;

constexpr uint8_t kReadOnly = 0x01;
constexpr uint8_t kHidden = 0x02;
constexpr uint8_t kSystem = 0x04;
constexpr uint8_t kLabel = 0x08;
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kArchive = 0x20;
constexpr uint8_t kLongName = 0x0F;

constexpr uint8_t kLowerName = 0x08;
constexpr uint8_t kLowerExtension = 0x10;

// Long-name piece layout.
constexpr uint32_t kOrdinal = 0;
constexpr uint32_t kChecksum = 13;
constexpr uint8_t kLastPiece = 0x40;
constexpr uint32_t kPieceChars = 13;
constexpr uint32_t kMaxPiecesRead = 20;
constexpr uint32_t kMaxNameChars = 255;

// The first cluster; the high half counts on FAT32 only.
uint32_t FirstCluster(const uint8_t* entry, bool fat32);
void SetFirstCluster(uint8_t* entry, uint32_t cluster, bool fat32);

uint8_t Checksum(const uint8_t* name11);

// The entries of one directory as the name rules see them.
class Table {
 public:
  virtual ~Table() = default;
  virtual uint32_t Count() const = 0;
  virtual const uint8_t* At(uint32_t index) const = 0;
  virtual bool Visible(uint32_t index) const = 0;
  // Whether a visible entry other than `skip` holds these 11 name bytes; a
  // walk over every entry unless the table keeps its names indexed.
  virtual bool ShortNameTaken(const uint8_t* name11, uint32_t skip) const;
};

// Visible unless deleted, a "." or ".." entry, a label or a long-name piece.
bool VisibleByDefault(const uint8_t* entry);

std::u16string DisplayShortName(const uint8_t* entry);

// Whether a NUL stands inside the entry's 8.3 name (past its first byte,
// where NUL ends the directory): read as text the name would end there and
// could be taken for another entry's, so the entry is corrupt.
bool ShortNameHoldsNul(const uint8_t* entry);

// The long name ending just before the short entry at `index`; the number
// of pieces it took, 0 when no valid set of pieces stands there.
uint32_t ReadLongName(const Table& table, uint32_t index, std::u16string& name);

// The name as an 8.3 name after upper-casing; false when it is none.
bool ExactShortName(const std::u16string& name, uint8_t out[11]);

// Whether 11 name bytes may stand in a short entry: no byte a basis name
// refuses or replaces, and no leading space.
bool StorableShortName(const uint8_t* name11);

struct Candidate {
  uint8_t name[11];
  bool exact = true;
  bool needsLongName = false;
  uint32_t shortLength = 0;  // name part up to 2 characters
  uint32_t sixLength = 0;    // name part up to 6 characters
};

// Throws 0x4000A for characters no FAT name may hold.
Candidate BasisName(const std::u16string& name);

// Writes the smallest digit 1..9 at `position` that no other visible entry
// uses; false when all nine are taken. `skip` is an index not to compare.
// Nine name lookups in the table.
bool NumericTail(const Table& table, uint8_t name[11], uint32_t position, uint32_t skip);

// A short name unique in the directory; `random` gives the hexadecimal form.
Candidate GenerateShortName(const Table& table, const std::u16string& name, uint32_t skip);

// The long-name pieces, last first, then the short entry (name bytes only).
std::vector<uint8_t> BuildLongNameEntries(const std::u16string& name, const uint8_t* shortName);

uint8_t CaseFlagsFromLongName(const std::u16string& name);

}  // namespace FatEntry
