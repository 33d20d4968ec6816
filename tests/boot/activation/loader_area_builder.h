#pragma once
// Writes loader areas for the tests, straight from the record tables: a
// boot sector with its patch fields, one or two copies each with a header
// sector, a three-level block map that scatters logical blocks over the
// area (last logical block first, unless asked otherwise), a root directory and the files. Only
// the logical blocks in use get map entries, so a file may start far out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/activation/loader_boot_records.h"
#include "common/endian.h"
#include "engine/platform/simple_disk.h"

namespace TestSupport {

struct LoaderAreaFile {
  std::string field;  // 11 bytes, as stored
  std::vector<uint8_t> bytes;
  // Logical first block; 0 places it after the previous file.
  uint32_t firstBlock = 0;
  // Blocks it owns; 0 means as many as its bytes need (at least one).
  uint32_t blocks = 0;
};

struct LoaderAreaLayout {
  uint32_t partitionStart = 2048;
  uint32_t bootIndex = 1;
  uint16_t sectorsPerBlock = 1;
  uint16_t rootBlocks = 1;
  bool twoCopies = true;
  // Where the copies' area blocks start, partition-relative.
  uint32_t firstCopyBase = 64;
  uint32_t secondCopyBase = 0;  // 0: behind the first copy
  // Data blocks in logical order instead of the last first.
  bool ascending = false;
  std::vector<LoaderAreaFile> files;
};

// What the builder put where, for the tests to look at.
struct LoaderAreaPlan {
  std::array<uint32_t, 2> headerIndex{};  // partition-relative
  std::array<uint32_t, 2> base{};         // partition-relative
  std::vector<uint32_t> firstBlocks;      // per file
  // Per copy: area block of each map block and of each logical block.
  std::array<std::map<uint32_t, uint32_t>, 2> secondLevel, thirdLevel, data;
  uint32_t sectorsUsed = 0;
};

inline std::string Field(const char* name, const char* ext) {
  std::string f(11, ' ');
  std::memcpy(&f[0], name, std::min<size_t>(8, std::strlen(name)));
  std::memcpy(&f[8], ext, std::min<size_t>(3, std::strlen(ext)));
  return f;
}

class LoaderAreaBuilder {
 public:
  // Writes the area onto `disk`, the partition's own device.
  static LoaderAreaPlan Write(Fdisk::SimpleDisk& disk, LoaderAreaLayout layout) {
    LoaderAreaPlan plan;
    const uint32_t spb = layout.sectorsPerBlock;
    const uint32_t blockBytes = spb * 512;
    const uint32_t per = spb * 128;
    // Logical blocks: the root directory from 0, then the files.
    std::vector<std::pair<uint32_t, const std::vector<uint8_t>*>> logical;
    uint32_t next = layout.rootBlocks;
    for (const LoaderAreaFile& file : layout.files) {
      const uint32_t first = file.firstBlock != 0 ? file.firstBlock : next;
      const uint32_t blocks = file.blocks != 0 ? file.blocks
                                               : std::max<uint32_t>(1, (file.bytes.size() + blockBytes - 1) / blockBytes);
      plan.firstBlocks.push_back(first);
      next = std::max(next, first + blocks);
    }
    std::vector<uint8_t> root(static_cast<size_t>(layout.rootBlocks) * blockBytes, 0);
    for (size_t k = 0; k < layout.files.size(); ++k) {
      uint8_t* entry = root.data() + 32 * k;
      std::memcpy(entry, layout.files[k].field.data(), 11);
      const uint32_t stored = plan.firstBlocks[k] + 2;
      Common::PutLE16(entry + 20, static_cast<uint16_t>(stored >> 16));
      Common::PutLE16(entry + 26, static_cast<uint16_t>(stored & 0xFFFF));
      Common::PutLE32(entry + 28, static_cast<uint32_t>(layout.files[k].bytes.size()));
    }
    // Every logical block in use, with its bytes.
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    for (uint32_t b = 0; b < layout.rootBlocks; ++b)
      blocks[b].assign(root.begin() + b * blockBytes, root.begin() + (b + 1) * blockBytes);
    for (size_t k = 0; k < layout.files.size(); ++k) {
      const LoaderAreaFile& file = layout.files[k];
      const uint32_t count = file.blocks != 0 ? file.blocks
                                              : std::max<uint32_t>(1, (file.bytes.size() + blockBytes - 1) / blockBytes);
      for (uint32_t n = 0; n < count; ++n) {
        std::vector<uint8_t>& data = blocks[plan.firstBlocks[k] + n];
        data.assign(blockBytes, static_cast<uint8_t>(0xA0 + k));
        const size_t from = static_cast<size_t>(n) * blockBytes;
        if (from < file.bytes.size())
          std::copy(file.bytes.begin() + from, file.bytes.begin() + std::min(file.bytes.size(), from + blockBytes),
                    data.begin());
      }
    }
    const uint32_t copies = layout.twoCopies ? 2 : 1;
    uint32_t base = layout.firstCopyBase;
    for (uint32_t c = 0; c < copies; ++c) {
      if (c == 1) base = layout.secondCopyBase != 0 ? layout.secondCopyBase : plan.sectorsUsed;
      plan.base[c] = base;
      // Area block 0 is the header's block; map blocks next, then the data
      // blocks, the last logical block first.
      uint32_t area = 1;
      std::map<uint32_t, std::map<uint32_t, uint32_t>> secondEntries;  // r -> (q mod per -> area)
      std::map<uint32_t, std::map<uint32_t, uint32_t>> thirdEntries;   // q -> (b mod per -> area)
      for (const auto& entry : blocks) {
        const uint32_t q = entry.first / per;
        const uint32_t r = q / per;
        if (!plan.secondLevel[c].count(r)) plan.secondLevel[c][r] = area++;
        if (!plan.thirdLevel[c].count(q)) plan.thirdLevel[c][q] = area++;
      }
      if (layout.ascending)
        for (const auto& entry : blocks) plan.data[c][entry.first] = area++;
      else
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) plan.data[c][it->first] = area++;
      for (const auto& entry : plan.thirdLevel[c]) secondEntries[entry.first / per][entry.first % per] = entry.second;
      for (const auto& entry : plan.data[c]) thirdEntries[entry.first / per][entry.first % per] = entry.second;
      auto put = [&](uint32_t areaBlock, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy(bytes);
        copy.resize(blockBytes, 0);
        disk.IoOp(Fdisk::DiskOp::Write, base + static_cast<uint64_t>(spb) * areaBlock, copy.data(), spb);
      };
      auto mapBlock = [&](const std::map<uint32_t, uint32_t>& entries) {
        std::vector<uint8_t> bytes(blockBytes, 0);
        for (const auto& e : entries) Common::PutLE32(bytes.data() + 4 * e.first, e.second);
        return bytes;
      };
      for (const auto& entry : plan.secondLevel[c]) put(entry.second, mapBlock(secondEntries[entry.first]));
      for (const auto& entry : plan.thirdLevel[c]) put(entry.second, mapBlock(thirdEntries[entry.first]));
      for (const auto& entry : plan.data[c]) put(entry.second, blocks[entry.first]);
      std::array<uint8_t, 512> header{};
      std::memcpy(header.data(), "AREA", 4);
      Common::PutLE32(header.data() + 4, layout.partitionStart + base);
      Common::PutLE32(header.data() + 16, 0);
      Common::PutLE16(header.data() + 20, layout.sectorsPerBlock);
      Common::PutLE16(header.data() + 22, layout.rootBlocks);
      for (const auto& entry : plan.secondLevel[c]) Common::PutLE32(header.data() + 24 + 4 * entry.first, entry.second);
      plan.headerIndex[c] = base;
      disk.IoOp(Fdisk::DiskOp::Write, base, header.data(), 1);
      plan.sectorsUsed = base + spb * area;
    }
    // The boot sector: slots 0 and 7 name the first copy's header, 8 and
    // 15 the second's, the others sectors of their own copy's area.
    std::array<uint8_t, 512> boot{};
    LoaderActivator::CopyLoaderBootSector(boot.data());
    LoaderActivator::PatchFields fields;
    for (uint32_t k = 0; k < 16; ++k) {
      const uint32_t c = layout.twoCopies && k >= 8 ? 1 : 0;
      uint32_t value = layout.partitionStart + plan.base[c] + 1 + (k % 8);
      if (k == 0 || k == 7) value = layout.partitionStart + plan.headerIndex[0];
      if (k == 8 || k == 15) value = layout.twoCopies ? layout.partitionStart + plan.headerIndex[1] : 0;
      if (!layout.twoCopies && k > 0 && k != 7) value = k >= 8 ? 0 : value;
      fields.SetSlot(k, value);
    }
    fields.w[15] = layout.twoCopies ? 0x1111 : 0;
    fields.w[16] = layout.twoCopies ? 0x2222 : 0;
    fields.w[17] = layout.twoCopies ? 0x3333 : 0;
    fields.w[19] = 0x4444;
    fields.w[20] = 0x003F00FF;
    fields.Encode(boot.data() + 115);
    disk.IoOp(Fdisk::DiskOp::Write, layout.bootIndex, boot.data(), 1);
    return plan;
  }
};

}  // namespace TestSupport
