#pragma once
// One copy of a GPT edited straight from the format, as a cut or another
// tool leaves it (its CRCs made right again with zlib's crc32, or left
// wrong), and what `sgdisk -v` says of the two copies. Nothing of the
// engine: the host's tests use it too.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/endian.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace GptTest {

// Field offsets of the header and of an entry.
constexpr size_t kHeaderSizeField = 12;
constexpr size_t kHeaderCrcField = 16;
constexpr size_t kLastUsableField = 48;
constexpr size_t kEntryLbaField = 72;
constexpr size_t kEntryCountField = 80;
constexpr size_t kEntrySizeField = 84;
constexpr size_t kArrayCrcField = 88;
constexpr size_t kEntryEndField = 40;

inline uint32_t ZlibCrc(const uint8_t* bytes, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(size)));
}

// Edits the copy whose header lies at `headerLba`: `header` gets its
// sector, `entries` its whole array; both CRCs are made right afterwards
// unless `keepCrcs`.
inline void EditCopy(const std::string& image, uint32_t sectorSize, uint64_t headerLba,
                     const std::function<void(uint8_t* header)>& header,
                     const std::function<void(uint8_t* entries)>& entries, bool keepCrcs = false) {
  std::string disk = TestSupport::FileBytes(image);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&disk[0]);
  uint8_t* sector = bytes + headerLba * sectorSize;
  uint8_t* array = bytes + Common::GetLE64(sector + kEntryLbaField) * sectorSize;
  const size_t arrayBytes =
      static_cast<size_t>(Common::GetLE32(sector + kEntryCountField)) * Common::GetLE32(sector + kEntrySizeField);
  if (entries) entries(array);
  if (header) header(sector);
  if (!keepCrcs) {
    Common::PutLE32(sector + kArrayCrcField, ZlibCrc(array, arrayBytes));
    Common::PutLE32(sector + kHeaderCrcField, 0);
    Common::PutLE32(sector + kHeaderCrcField, ZlibCrc(sector, Common::GetLE32(sector + kHeaderSizeField)));
  }
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  for (const uint8_t* from : {static_cast<const uint8_t*>(sector), static_cast<const uint8_t*>(array)}) {
    out.seekp(static_cast<std::streamoff>(from - bytes));
    const size_t size = from == sector ? sectorSize : arrayBytes;
    out.write(reinterpret_cast<const char*>(from), static_cast<std::streamsize>(size));
  }
}

// Sets the last sector of entry `index` in the copy at `headerLba`.
inline void MoveCopyEntryEnd(const std::string& image, uint32_t sectorSize, uint64_t headerLba, uint32_t index,
                             uint64_t end) {
  EditCopy(image, sectorSize, headerLba, nullptr,
           [&](uint8_t* entries) { Common::PutLE64(entries + 128 * index + kEntryEndField, end); });
}

// What `sgdisk -v` says of the two copies, in the engine's terms:
// "agree" (no problems found), "primary damaged" (a main header or table
// that fails its CRC), "alternate damaged" (a backup header that does),
// "alternate differs" (a backup table that fails the CRC of its header, or
// differs from the main one: sgdisk does not tell the two apart), "differ"
// (headers whose fields disagree), or "other: " and the output when it
// reports anything else.
inline std::string SgdiskCopies(const std::string& image) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"sgdisk", "-v", image}, "");
  const std::string out = run.out + "\n" + run.err;
  // What it says of the copies, each phrase within one paragraph of its
  // wrapped text.
  static const char* const kCopyPhrases[] = {
      "doesn't match the backup",
      "The CRC for the main partition table is invalid",
      "The CRC for the backup partition table is invalid",
      "Main and backup partition tables differ",
      "One or more CRCs don't match",
      "Main partition table CRC mismatch",
      "After loading partitions, the CRC doesn't check out",
      "invalid main GPT header, but valid backup",
      "invalid backup GPT header, but valid main header",
      "Invalid CRC on main header data",
      "Found protective or hybrid MBR and corrupt GPT",
  };
  const auto aboutCopies = [](const std::string& paragraph) {
    // A partition off sgdisk's alignment is not counted as a problem.
    if (paragraph.find("-sector boundary") != std::string::npos) return true;
    if (paragraph.find("Problem") == std::string::npos && paragraph.find("Warning") == std::string::npos &&
        paragraph.find("Caution") == std::string::npos)
      return true;
    for (const char* phrase : kCopyPhrases)
      if (paragraph.find(phrase) != std::string::npos) return true;
    return false;
  };
  bool onlyCopies = true;
  std::istringstream in(out);
  std::string paragraph;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      paragraph += (paragraph.empty() ? "" : " ") + line;
      continue;
    }
    onlyCopies = onlyCopies && aboutCopies(paragraph);
    paragraph.clear();
  }
  onlyCopies = onlyCopies && aboutCopies(paragraph);
  if (run.status != 0 || !onlyCopies) return "other: " + out;
  const auto says = [&](const char* text) { return out.find(text) != std::string::npos; };
  if (says("Main header: ERROR") || says("Main partition table: ERROR")) return "primary damaged";
  if (says("Backup header: ERROR")) return "alternate damaged";
  if (says("Backup partition table: ERROR") || says("Main and backup partition tables differ"))
    return "alternate differs";
  if (says("match the backup")) return "differ";
  if (says("No problems found")) return "agree";
  return "other: " + out;
}

}  // namespace GptTest
