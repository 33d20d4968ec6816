/*
 * Translates between Unicode names and the two on-disk forms, the 11-byte short name and the chain
 * of long-name entries before it. For a new name, GenerateShortName takes the basis from BasisName
 * and, unless it is exact, adds a numeric tail that ShortNameTaken finds free in the table.
 * BuildLongNameEntries then needs that finished short name, because its checksum ties the pieces
 * to it. ReadLongName goes the other way and accepts pieces just when order and checksum fit.
 */
#include "fsdrivers/fat/fat_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"

namespace FatEntry {

namespace {

// Where the thirteen characters of a piece sit.
constexpr uint32_t kPieceOffsets[kPieceChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Drops the padding spaces at the end but keeps inner and leading ones; bytes that do not convert
// give an empty string.
std::u16string Trimmed(const uint8_t* bytes, uint32_t count, bool lower) {
  std::u16string text;
  if (!Common::OemToUnicode(text, reinterpret_cast<const char*>(bytes), count)) return std::u16string();
  while (!text.empty() && text.back() == u' ') text.pop_back();
  if (lower) Common::ToLower(text);
  return text;
}

// Bytes that make BasisName refuse the whole name, while those in Replaced become an underscore
// there. StorableShortName accepts neither.
bool Forbidden(uint8_t b) {
  return b < 0x20 || b == '"' || b == '*' || b == '/' || b == ':' || b == '<' || b == '>' || b == '?' ||
         b == '\\' || b == '|';
}

// 0x7F is no character in an 8.3 name either: fsck.fat calls such a name bad.
bool Replaced(uint8_t b) {
  return b == '+' || b == ',' || b == ';' || b == '=' || b == '[' || b == ']' || b == 0x7F;
}

// The code page's bytes for `units`, only when they read back as the same
// text: a one-way fallback would name another file.
bool ToOemExactly(const char16_t* units, uint32_t count, std::string& bytes) {
  return Common::UnicodeToOemExactly(bytes, units, count) && !bytes.empty();
}

}  // namespace

// The high half counts on FAT32 alone: low 0x1234 and high 0x0001 give 0x11234 there, but 0x1234
// on FAT12 and FAT16.
uint32_t FirstCluster(const uint8_t* entry, bool fat32) {
  uint32_t cluster = Common::GetLE16(entry + kClusterLow);
  if (fat32) cluster |= static_cast<uint32_t>(Common::GetLE16(entry + kClusterHigh)) << 16;
  return cluster;
}

void SetFirstCluster(uint8_t* entry, uint32_t cluster, bool fat32) {
  Common::PutLE16(entry + kClusterLow, static_cast<uint16_t>(cluster));
  if (fat32) Common::PutLE16(entry + kClusterHigh, static_cast<uint16_t>(cluster >> 16));
}

// Rotates the sum right by one bit, then adds the next byte, modulo 256: "AB" goes from 0x41 to
// 0xA0 + 0x42 = 0xE2. It runs over the name as stored, so a leading 0xE5 must already be 0x05.
uint8_t Checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kNameBytes; ++i)
    sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + name11[i]);
  return sum;
}

// Long-name pieces drop out through the label bit, which their attribute value contains; the dot
// test hides "." and "..".
bool VisibleByDefault(const uint8_t* entry) {
  return entry[0] != kDeleted && entry[0] != '.' && entry[0] != kEnd && (entry[kAttributes] & kLabel) == 0;
}

std::u16string DisplayShortName(const uint8_t* entry) {
  uint8_t name[kNameBytes];
  std::memcpy(name, entry, kNameBytes);
  // A real leading 0xE5 is stored as 0x05, since 0xE5 there marks a deleted entry; it is restored
  // before the code page conversion.
  if (name[0] == kEscapedE5) name[0] = kDeleted;
  const uint8_t flags = entry[kCaseFlags];
  std::u16string out = Trimmed(name, 8, (flags & kLowerName) != 0);
  const std::u16string extension = Trimmed(name + 8, 3, (flags & kLowerExtension) != 0);
  if (!extension.empty()) out += u"." + extension;
  return out;
}

// Byte 0 is left out because a zero there marks the end of the directory, not a character.
bool ShortNameHoldsNul(const uint8_t* entry) { return std::memchr(entry + 1, 0, kNameBytes - 1) != nullptr; }

// Walks backwards from the short entry, where piece 1 sits nearest and the piece flagged last sits
// farthest. Returns the number of pieces, or 0 with an empty name as soon as one has the wrong
// attribute, ordinal or checksum, so orphaned pieces are not taken for this entry's name.
uint32_t ReadLongName(const Table& table, uint32_t index, std::u16string& name) {
  name.clear();
  if (index == 0 || index >= table.Count()) return 0;
  const uint8_t sum = Checksum(table.At(index));
  std::u16string pieces;
  for (uint32_t n = 1;; ++n) {
    if (n > kMaxPiecesRead || n > index) return 0;
    const uint8_t* e = table.At(index - n);
    if (e[kAttributes] != kLongName || Common::GetLE16(e + kClusterLow) != 0) return 0;
    if ((e[kOrdinal] & ~kLastPiece) != n || e[kChecksum] != sum) return 0;
    for (uint32_t offset : kPieceOffsets) pieces.push_back(static_cast<char16_t>(Common::GetLE16(e + offset)));
    if (e[kOrdinal] & kLastPiece) {
      // A name that fills its last piece exactly, such as 13 or 26 characters, has no terminator.
      const size_t nul = pieces.find(u'\0');
      name = nul == std::u16string::npos ? pieces : pieces.substr(0, nul);
      return n;
    }
  }
}

// Succeeds for a name that fits 8.3 as it stands apart from case: "readme.txt" gives "README
// TXT". "A" and "A." give the same bytes. `out` may be partly filled on false, so use it just
// after true.
bool ExactShortName(const std::u16string& given, uint8_t out[11]) {
  std::u16string upper = given;
  Common::ToUpper(upper);
  std::string bytes;
  if (upper.empty() || !ToOemExactly(upper.data(), static_cast<uint32_t>(upper.size()), bytes)) return false;
  const size_t dot = bytes.find('.');
  const std::string base = bytes.substr(0, dot);
  if (base.empty() || base.size() > 8 || base.back() == ' ') return false;
  std::memset(out, ' ', kNameBytes);
  std::memcpy(out, base.data(), base.size());
  if (dot != std::string::npos) {
    const std::string extension = bytes.substr(dot + 1);
    if (extension.find('.') != std::string::npos || extension.size() > 3 || bytes.back() == ' ') return false;
    std::memcpy(out + 8, extension.data(), extension.size());
  }
  if (out[0] == kDeleted) out[0] = kEscapedE5;
  return true;
}

bool StorableShortName(const uint8_t* name11) {
  if (name11[0] == ' ') return false;
  for (uint32_t i = 0; i < kNameBytes; ++i) {
    // 0x05 is allowed in the first place alone, where it stands for 0xE5; elsewhere it is a
    // control character and refused.
    if (i == 0 && name11[0] == kEscapedE5) continue;
    if (Forbidden(name11[i]) || Replaced(name11[i]) || name11[i] == '.') return false;
  }
  return true;
}

// Builds the 8.3 basis without looking at the directory. `exact` stays true while nothing is
// dropped or replaced; shortLength and sixLength record where a tail may be attached.
Candidate BasisName(const std::u16string& given) {
  std::u16string upper = given;
  Common::ToUpper(upper);
  // The last dot starts the extension, unless just dots and spaces come before it. "a.b.txt"
  // becomes "AB" with "TXT", while ".profile" has no extension and becomes "PROFILE".
  size_t separator = upper.rfind(u'.');
  if (separator != std::u16string::npos) {
    bool onlyDots = true;
    for (size_t i = 0; i < separator && onlyDots; ++i) onlyDots = upper[i] == u' ' || upper[i] == u'.';
    if (onlyDots) separator = std::u16string::npos;
  }
  Candidate c;
  std::memset(c.name, ' ', kNameBytes);
  uint32_t pos = 0;
  uint32_t limit = 8;
  for (size_t i = 0; i < upper.size(); ++i) {
    if (i == separator) {
      limit = 11;
      if (pos == 0) {
        c.name[0] = '_';
        c.exact = false;
        c.shortLength = c.sixLength = 1;
      }
      pos = 8;
      continue;
    }
    if (pos >= limit) {
      c.exact = false;
      continue;
    }
    const char16_t ch = upper[i];
    std::string bytes;
    if (ch > 127) {
      c.needsLongName = true;
      if (!ToOemExactly(&upper[i], 1, bytes)) {
        bytes = "_";
        c.exact = false;
      }
    } else {
      bytes.assign(1, static_cast<char>(ch));
    }
    const uint8_t first = static_cast<uint8_t>(bytes[0]);
    if (Forbidden(first)) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
    if (first == ' ' || first == '.') {
      c.exact = false;
      continue;
    }
    if (Replaced(first)) {
      bytes = "_";
      c.exact = false;
    }
    if (bytes.size() > limit - pos) bytes = " ";
    std::memcpy(c.name + pos, bytes.data(), bytes.size());
    pos += static_cast<uint32_t>(bytes.size());
    if (limit == 8) {
      // The lengths stop at 2 and 6 bytes and fall on character ends: a two-byte character taking
      // pos from 5 to 7 leaves sixLength at 5, so a tail never splits it.
      if (pos < 3) c.shortLength = pos;
      if (pos < 7) c.sixLength = pos;
    }
  }
  bool empty = true;
  for (uint8_t b : c.name) empty = empty && b == ' ';
  // A name of dots and spaces leaves nothing, so an underscore gives the tail something to follow.
  if (empty) {
    c.name[0] = '_';
    c.exact = false;
    c.shortLength = c.sixLength = 1;
  }
  // A character past ASCII keeps its long name even in an exact short name:
  // another code page shows those bytes as other characters.
  c.needsLongName = !c.exact || upper != given || c.needsLongName;
  return c;
}

// `skip` leaves out one entry, so a name does not clash with itself. Deleted entries cannot match,
// as a stored name never begins with 0xE5.
bool Table::ShortNameTaken(const uint8_t* name11, uint32_t skip) const {
  for (uint32_t i = 0; i < Count(); ++i) {
    const uint8_t* e = At(i);
    if (e[0] == kEnd) break;
    if (i != skip && std::memcmp(e, name11, kNameBytes) == 0 && Visible(i)) return true;
  }
  return false;
}

// Tries the digits 1 to 9 at `position` and leaves the first free one in `name`; false when all
// nine are taken.
bool NumericTail(const Table& table, uint8_t name[11], uint32_t position, uint32_t skip) {
  // Compared as stored: a leading 0xE5 sits on disk as 0x05.
  uint8_t stored[kNameBytes];
  std::memcpy(stored, name, kNameBytes);
  if (stored[0] == kDeleted) stored[0] = kEscapedE5;
  for (uint8_t d = 1; d <= 9; ++d) {
    stored[position] = name[position] = static_cast<uint8_t>('0' + d);
    if (!table.ShortNameTaken(stored, skip)) return true;
  }
  return false;
}

Candidate GenerateShortName(const Table& table, const std::u16string& name, uint32_t skip) {
  Candidate c = BasisName(name);
  // An exact name comes back without a search of the table, so whether it is already taken is for
  // the caller to check.
  if (c.exact) return c;
  c.needsLongName = true;
  // "Long File Name.txt" has the basis "LONGFILE" and "TXT"; six characters are kept and it
  // becomes "LONGFI~1.TXT". The extension bytes are not touched.
  if (c.sixLength > c.shortLength) {
    std::memset(c.name + c.sixLength, ' ', 8 - c.sixLength);
    c.name[c.sixLength] = '~';
    if (NumericTail(table, c.name, c.sixLength + 1, skip)) {
      if (c.name[0] == kDeleted) c.name[0] = kEscapedE5;
      return c;
    }
  }
  // Once nine such names exist, or the basis is too short, at most two characters, the tilde, four
  // random hex digits and one digit are used: "LO~1A2F1" fills the eight bytes exactly.
  std::memset(c.name + c.shortLength, ' ', 8 - c.shortLength);
  c.name[c.shortLength] = '~';
  // A directory holds at most 65,536 entries: far fewer than these tries.
  for (uint32_t attempt = 0; attempt < 0x100000; ++attempt) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(std::rand() & 0xFFFF));
    std::memcpy(c.name + c.shortLength + 1, hex, 4);
    if (NumericTail(table, c.name, c.shortLength + 5, skip)) {
      if (c.name[0] == kDeleted) c.name[0] = kEscapedE5;
      return c;
    }
  }
  throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
}

// Returns the pieces in disk order, highest ordinal first, followed by a short entry with just its
// name set and the other bytes zero. `shortName` must be in its final stored form.
std::vector<uint8_t> BuildLongNameEntries(const std::u16string& name, const uint8_t* shortName) {
  if (name.empty() || name.size() > kMaxNameChars) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  const uint32_t length = static_cast<uint32_t>(name.size());
  const uint32_t pieces = (length + kPieceChars - 1) / kPieceChars;
  std::u16string laid = name;
  // Twenty characters need two pieces: the terminator and five 0xFFFF units fill the 26 places. A
  // multiple of 13 gets neither.
  if (length % kPieceChars != 0) {
    laid.push_back(u'\0');
    laid.resize(pieces * kPieceChars, static_cast<char16_t>(0xFFFF));
  }
  const uint8_t sum = Checksum(shortName);
  std::vector<uint8_t> out((pieces + 1) * kBytes, 0);
  for (uint32_t i = 1; i <= pieces; ++i) {
    uint8_t* e = out.data() + (pieces - i) * kBytes;
    e[kOrdinal] = static_cast<uint8_t>(i | (i == pieces ? kLastPiece : 0));
    e[kAttributes] = kLongName;
    e[kChecksum] = sum;
    for (uint32_t k = 0; k < kPieceChars; ++k)
      Common::PutLE16(e + kPieceOffsets[k], static_cast<uint16_t>(laid[(i - 1) * kPieceChars + k]));
  }
  std::memcpy(out.data() + pieces * kBytes, shortName, kNameBytes);
  return out;
}

// A part counts as lower case once upper-casing changes any letter: "readme.TXT" sets kLowerName
// alone, and "ReadMe" sets it too.
uint8_t CaseFlagsFromLongName(const std::u16string& name) {
  uint8_t flags = 0;
  auto differs = [](const std::u16string& part) {
    std::u16string upper = part;
    Common::ToUpper(upper);
    return upper != part;
  };
  const size_t dot = name.find(u'.');
  if (dot != std::u16string::npos && differs(name.substr(dot + 1))) flags |= kLowerExtension;
  if (differs(name.substr(0, dot))) flags |= kLowerName;
  return flags;
}

}  // namespace FatEntry
