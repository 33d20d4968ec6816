/*
 * Brings what sfdisk prints and what the engine has loaded into one form, so that tests can
 * compare them row by row. SfdiskTable parses the tool's dump and EngineTable converts a
 * GptPartitions, with attributes and names rendered the way sfdisk writes them. Smash and
 * PatchHeader change the image file directly, not through a LoadedTable. SgdiskAgreesWith compares
 * by text, so the strings of CopyStateName and SgdiskCopies must stay the same.
 */
#pragma once
// GPT images made by the real tools in a temporary folder, what the tools
// report for them (sgdisk's word on the two copies held to the engine's),
// and raw patches of an image's header and array sectors.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/gpt/gpt_partitions.h"
#include "tests/engine/schemes/gpt/gpt_copy_edits.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace GptTest {

using SchemeTests::MakeZeroImage;
using SchemeTests::ReadBytes;
using SchemeTests::Sha256;
using SchemeTests::WriteBytes;

// Start and size are in sectors. The other fields are compared as exact text, so both sides must
// use the same spelling and letter case. A field missing from a dump line is "", which equals an
// entry with no name or no attributes.
struct Row {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;
  std::string uuid;
  std::string name;
  std::string attrs;

  friend bool operator==(const Row& a, const Row& b) {
    return a.start == b.start && a.size == b.size && a.type == b.type && a.uuid == b.uuid && a.name == b.name &&
           a.attrs == b.attrs;
  }
  // GoogleTest uses this operator to print rows when a comparison fails; without it the report
  // would be raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{start=" << r.start << " size=" << r.size << " type=" << r.type << " uuid=" << r.uuid << " name=\""
              << r.name << "\" attrs=\"" << r.attrs << "\"}";
  }
};

struct Table {
  std::string diskGuid;
  uint64_t firstLba = 0;
  uint64_t lastLba = 0;
  std::vector<Row> rows;
};


// Returns the text after the first "key=" in the line, or "" without one. A quoted value runs to
// the next quote and may hold commas and spaces. A bare one loses its leading padding and ends at
// the comma: "start=        2048, size=..." gives "2048".
inline std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 1;
  if (line[from] == '"') {
    const size_t to = line.find('"', from + 1);
    return line.substr(from + 1, to - from - 1);
  }
  while (from < line.size() && line[from] == ' ') ++from;
  const size_t to = line.find(',', from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The key must open the line and be followed by ": ", so "label" does not pick up the "label-id"
// line. Returns "" when no line matches.
inline std::string HeaderValue(const std::string& dump, const std::string& key) {
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

// What `sfdisk --dump` lists for a 512-byte-sector image, in its order.
inline Table SfdiskTable(const std::string& image) {
  Table table;
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image});
  EXPECT_EQ(HeaderValue(dump, "label"), "gpt") << dump;
  table.diskGuid = HeaderValue(dump, "label-id");
  // If the dump has no such line, std::stoull throws on the empty string. The label check above
  // only records its failure and does not stop the function.
  table.firstLba = std::stoull(HeaderValue(dump, "first-lba"));
  table.lastLba = std::stoull(HeaderValue(dump, "last-lba"));
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    // Only partition lines contain this text, so the header lines and blank lines are passed over.
    if (line.find(" : start=") == std::string::npos) continue;
    Row row;
    row.start = std::stoull(Field(line, "start"));
    row.size = std::stoull(Field(line, "size"));
    row.type = Field(line, "type");
    row.uuid = Field(line, "uuid");
    row.name = Field(line, "name");
    row.attrs = Field(line, "attrs");
    table.rows.push_back(row);
  }
  return table;
}

// sfdisk's spelling of an attribute word.
inline std::string AttrsText(uint64_t attrs) {
  // Bits 0 to 2 become words and bits 48 to 63 a list of their positions; bits 3 to 47 add
  // nothing. Bits 2, 60 and 63 set give "LegacyBIOSBootable GUID:60,63".
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
  if (attrs & 1) add("RequiredPartition");
  if (attrs & 2) add("NoBlockIOProtocol");
  if (attrs & 4) add("LegacyBIOSBootable");
  std::string guidBits;
  for (int bit = 48; bit < 64; ++bit)
    if (attrs & (uint64_t{1} << bit)) guidBits += (guidBits.empty() ? "" : ",") + std::to_string(bit);
  if (!guidBits.empty()) add("GUID:" + guidBits);
  return text;
}

// Cuts each UTF-16 unit to one char, which keeps the text only for ASCII names. Others would not
// match the tool's output.
inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

inline Table EngineTable(const Fdisk::Gpt::GptPartitions& table) {
  Table out;
  out.diskGuid = table.GetDiskGuid().ToString();
  out.firstLba = table.GetFirstUsableLba();
  out.lastLba = table.GetLastUsableLba();
  for (const Fdisk::Gpt::GptEntry& e : table.GetEntries()) {
    Row row;
    row.start = e.start;
    // The end sector of an entry is inclusive: 2048 to 4095 is 2048 sectors, not 2047.
    row.size = e.end - e.start + 1;
    row.type = e.type.ToString();
    row.uuid = e.unique.ToString();
    row.name = Narrow(Fdisk::Gpt::GetEntryName(e.name));
    row.attrs = AttrsText(e.attributes);
    out.rows.push_back(row);
  }
  return out;
}

// A table over an image file.
struct LoadedTable : SchemeTests::ImageFile {
  // The ImageFile base is built before `table`, so `disk` exists when the table takes its weak
  // reference. The table can reach the image only while that base lives.
  LoadedTable(const std::string& path, uint32_t sectorSize, bool writable = false)
      : ImageFile(path, sectorSize, writable), table(Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)) {}

  Fdisk::Gpt::GptPartitions table;
};


inline uint32_t Crc(const uint8_t* bytes, size_t size) { return ZlibCrc(bytes, size); }

// Overwrites `count` sectors from `first` with 0xFF through dd.
inline void Smash(const std::string& image, uint32_t sectorSize, uint64_t first, uint64_t count) {
  // dd reads this from its standard input, so it must be exactly `count` sectors long. Without
  // conv=notrunc dd would cut the image off behind the written range.
  const std::string junk(static_cast<size_t>(sectorSize * count), '\xff');
  TestSupport::ToolOutput({"dd", "of=" + image, "bs=" + std::to_string(sectorSize), "seek=" + std::to_string(first),
                           "count=" + std::to_string(count), "conv=notrunc", "status=none"},
                          junk);
}

// Lets a test rewrite one header's fields and keeps its CRC right.
inline void PatchHeader(const std::string& image, uint32_t sectorSize, uint64_t lba,
                        const std::function<void(std::vector<uint8_t>&)>& edit, bool fixCrc = true) {
  std::vector<uint8_t> sector = ReadBytes(image, lba * sectorSize, sectorSize);
  edit(sector);
  if (fixCrc) {
    // Read after the edit, so a test that changes the header size gets a CRC over the new length.
    // The min below keeps an oversized value from reading past the sector.
    const uint32_t size = Common::GetLE32(&sector[12]);
    // The header CRC is defined over the header with its own CRC field zero, so the field is
    // cleared before the sum is taken.
    Common::PutLE32(&sector[16], 0);
    Common::PutLE32(&sector[16], Crc(sector.data(), std::min<size_t>(size, sector.size())));
  }
  // The whole vector goes back, so `edit` may change bytes but must not change its length.
  WriteBytes(image, lba * sectorSize, sector);
}

inline const char* CopyStateName(Fdisk::Gpt::CopyState state) {
  switch (state) {
    case Fdisk::Gpt::CopyState::kAgree:
      return "agree";
    case Fdisk::Gpt::CopyState::kDiffer:
      return "differ";
    case Fdisk::Gpt::CopyState::kPrimaryDamaged:
      return "primary damaged";
    case Fdisk::Gpt::CopyState::kAlternateDamaged:
      return "alternate damaged";
  }
  // Reached only by a value without a case above. SgdiskCopies never returns "?", so such a state
  // cannot pass as agreement.
  return "?";
}

// "" when what `sgdisk -v` reports of the image (SgdiskCopies) is what the
// engine's state of its copies names and nothing more; else both.
inline std::string SgdiskAgreesWith(const std::string& image, Fdisk::Gpt::CopyState state) {
  using Fdisk::Gpt::CopyState;
  const std::string sgdisk = SgdiskCopies(image);
  // A backup table that fails its CRC and one that merely differs give the same sgdisk answer, so
  // it is accepted for both engine states. Every other answer must match the name exactly, and
  // "other: ..." never does.
  const bool named = sgdisk == CopyStateName(state) ||
                     (sgdisk == "alternate differs" &&
                      (state == CopyState::kDiffer || state == CopyState::kAlternateDamaged));
  return named ? std::string() : std::string("sgdisk -v: ") + sgdisk + "; the engine: " + CopyStateName(state);
}

}  // namespace GptTest
