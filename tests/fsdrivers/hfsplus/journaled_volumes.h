#pragma once
// Journaled volumes for the write tests, and the test side's own replay
// of a journal, written from the public format description and sharing
// nothing with the driver: the journal lies in ".journal" and its info
// block in ".journal_info_block" of the root, as a system that journals
// lays them out; transactions may be left pending in it.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/fsdrivers/hfsplus/compact_volumes.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_journal_writer.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace hfsplus_test {

constexpr uint64_t kTestJournalBytes = 8u << 20;

struct JournalPlace {
  uint32_t infoBlock = 0;
  uint64_t offset = 0;  // volume byte of the journal header
};

// The compact volume of `blockSize` unlocked, grown by `room` free blocks
// and an 8 MiB journal; `pending` may add transactions a replay must apply.
// Empty place when xorriso is missing.
inline JournalPlace MakeJournaled(const std::string& path, uint32_t blockSize, uint32_t room,
                                  const std::function<void(HfsChecker::JournalWriter&)>& pending = {}) {
  JournalPlace place;
  const std::string source = HfsCompact::Shared().Get(blockSize);
  if (source.empty()) return place;
  std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
  for (const size_t at : {size_t(1024), bytes.size() - 1024})
    Common::PutBE32(&bytes[at + 4], Common::GetBE32(&bytes[at + 4]) & ~0x8000u);
  HfsChecker::WriteFile(path, bytes);
  const uint32_t journalBlocks = static_cast<uint32_t>(kTestJournalBytes / blockSize);
  uint32_t journalStart = 0;
  {
    HfsChecker::VolumeEditor editor(path);
    editor.Grow(room + journalBlocks + 1);
    editor.AddFileWithBlocks(2, ".journal_info_block", "jib ", 1, place.infoBlock);
    editor.AddFileWithBlocks(2, ".journal", "jrnl", journalBlocks, journalStart);
    editor.Save();
  }
  bytes = HfsChecker::ReadFile(path);
  place.offset = static_cast<uint64_t>(journalStart) * blockSize;
  HfsChecker::JournalWriter writer(bytes, bytes.size(), place.infoBlock, place.offset, kTestJournalBytes, 512);
  if (pending) pending(writer);
  writer.Finish();
  // The alternate header says the same of the journal.
  uint8_t* alternate = bytes.data() + bytes.size() - 1024;
  std::memcpy(alternate + 4, bytes.data() + 1024 + 4, 4);
  std::memcpy(alternate + 12, bytes.data() + 1024 + 12, 4);
  HfsChecker::WriteFile(path, bytes);
  return place;
}

struct JournalHeader {
  bool present = false;
  uint64_t offset = 0, start = 0, end = 0, size = 0;
  uint32_t blhdrSize = 0, headerSize = 0;
};

inline JournalHeader ReadJournalHeader(const HfsChecker::VolumeFile& volume) {
  JournalHeader h;
  const std::vector<uint8_t> vh = volume.Read(1024, 512);
  if ((Common::GetBE32(&vh[4]) & 0x2000) == 0) return h;
  const uint64_t info = static_cast<uint64_t>(Common::GetBE32(&vh[12])) * Common::GetBE32(&vh[40]);
  if (info + 52 > volume.Size()) return h;
  const std::vector<uint8_t> ib = volume.Read(info, 52);
  h.offset = Common::GetBE64(&ib[36]);
  h.size = Common::GetBE64(&ib[44]);
  if (h.offset + 44 > volume.Size()) return h;
  const std::vector<uint8_t> jh = volume.Read(h.offset, 44);
  h.present = Common::GetLE32(&jh[0]) == 0x4A4E4C78 && Common::GetLE32(&jh[4]) == 0x12345678;
  h.start = Common::GetLE64(&jh[8]);
  h.end = Common::GetLE64(&jh[16]);
  h.blhdrSize = Common::GetLE32(&jh[32]);
  h.headerSize = Common::GetLE32(&jh[40]);
  return h;
}

inline JournalHeader ReadJournalHeader(const std::string& path) {
  return ReadJournalHeader(HfsChecker::VolumeFile(path));
}

// Lays the journal's transactions over the volume, as a replay writes
// them, and the journal header marked empty; "" when done, else what is
// wrong. A block list whose block sums do not match ends the replay there.
inline std::string ReplayJournal(HfsChecker::VolumeFile& volume, uint32_t sectorSize = 512) {
  const JournalHeader h = ReadJournalHeader(volume);
  if ((Common::GetBE32(volume.Read(1024 + 4, 4).data()) & 0x2000) == 0) return "";
  if (!h.present) return "no journal header";
  std::vector<uint8_t> jh = volume.Read(h.offset, 44);
  const uint32_t headerSum = Common::GetLE32(&jh[36]);
  Common::PutLE32(&jh[36], 0);
  if (HfsChecker::JournalSum(jh.data(), 44) != headerSum) return "journal header checksum";
  if (h.start == h.end) return "";
  if (h.headerSize != sectorSize || h.start >= h.size || h.end >= h.size || h.start < h.headerSize ||
      h.offset + h.size > volume.Size())
    return "journal header fields";
  // Ring bytes from a journal offset, wrapping past its end to the first
  // byte after the header.
  const auto advance = [&](uint64_t at, uint64_t n) {
    at += n;
    while (at >= h.size) at -= h.size - h.headerSize;
    return at;
  };
  const auto ring = [&](uint64_t at, uint64_t n) {
    std::vector<uint8_t> out;
    while (n != 0) {
      const uint64_t run = std::min(n, h.size - at);
      const std::vector<uint8_t> piece = volume.Read(h.offset + at, static_cast<size_t>(run));
      out.insert(out.end(), piece.begin(), piece.end());
      at = advance(at, run);
      n -= run;
    }
    return out;
  };
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
  uint64_t at = h.start;
  for (int lists = 0; at != h.end; ++lists) {
    if (lists > 100000) return "block lists never reach the end";
    std::vector<uint8_t> list = ring(at, h.blhdrSize);
    const uint16_t count = Common::GetLE16(&list[2]);
    const uint32_t used = Common::GetLE32(&list[4]);
    const uint32_t sum = Common::GetLE32(&list[8]);
    Common::PutLE32(&list[8], 0);
    if (HfsChecker::JournalSum(list.data(), 32) != sum) return "block list checksum";
    if (count == 0 || 16u + 16u * count > h.blhdrSize) return "block list count";
    const bool checked = (Common::GetLE32(&list[12]) & 1) != 0;
    uint64_t data = advance(at, h.blhdrSize), total = h.blhdrSize;
    bool bad = false;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> these;
    for (uint16_t i = 1; i < count; ++i) {
      const uint8_t* e = list.data() + 16 + 16 * i;
      const uint64_t sector = Common::GetLE64(e);
      const uint32_t bytes = Common::GetLE32(e + 8);
      if (bytes > h.size) return "block bigger than the journal";
      std::vector<uint8_t> block = ring(data, bytes);
      data = advance(data, bytes);
      total += bytes;
      if (sector == ~0ull) continue;
      if (checked && HfsChecker::JournalSum(block.data(), block.size()) != Common::GetLE32(e + 12)) bad = true;
      if (sector >= volume.Size() / sectorSize || bytes > volume.Size() - sector * sectorSize)
        return "block past the volume";
      these.emplace_back(sector, std::move(block));
    }
    if (bad) break;
    if (total != used) return "block list bytes used";
    blocks.insert(blocks.end(), these.begin(), these.end());
    at = data;
  }
  for (auto& b : blocks) volume.Overlay(b.first * sectorSize, std::move(b.second));
  Common::PutLE64(&jh[8], h.end);
  Common::PutLE32(&jh[36], HfsChecker::JournalSum(jh.data(), 44));
  volume.Overlay(h.offset, jh);
  return "";
}

// A file's data fork bytes as the walk's extents place them.
inline std::vector<uint8_t> ForkBytes(const HfsChecker::VolumeFile& volume, const HfsChecker::Walk& walk,
                                      const HfsChecker::Item& item) {
  std::vector<uint8_t> out;
  const uint64_t blockSize = walk.header.blockSize;
  for (const HfsChecker::Extent& e : item.dataExtents) {
    if (out.size() >= item.dataSize) break;
    const uint64_t at = e.start * blockSize;
    const uint64_t n = std::min<uint64_t>(e.count * blockSize, item.dataSize - out.size());
    if (at + n > volume.Size()) return {};
    const std::vector<uint8_t> piece = volume.Read(at, static_cast<size_t>(n));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

}  // namespace hfsplus_test
