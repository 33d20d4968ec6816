#pragma once
// Shared by the Reiser4 tests: mkfs.reiser4 images, what debugfs.reiser4
// and fsck.reiser4 say of them, and pending logs written from the format:
// transaction heads, log records and wandered blocks in free blocks of a
// volume, with the journal header naming the newest head.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/adler32.h"
#include "common/endian.h"
#include "tests/resizer/linux/linux_test_support.h"

namespace Reiser4TestSupport {

using namespace LinuxTestSupport;

constexpr uint32_t kBlock = 4096;

inline std::string MakeReiser4(const std::string& path, uint64_t bytes, const std::vector<std::string>& options) {
  MakeSparse(path, bytes);
  std::vector<std::string> argv{"mkfs.reiser4", "-y", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  TestSupport::ToolOutput(argv);
  return path;
}

// fsck.reiser4 --check on a copy (it may replay a log it finds); "" when
// it calls the volume consistent, else its output.
inline std::string FsckComplaints(const std::string& image, const std::string& scratch) {
  TestSupport::ToolOutput({"cp", "--sparse=always", image, scratch});
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.reiser4", "--check", "-y", "-q", scratch});
  const std::string all = r.out + r.err;
  std::remove(scratch.c_str());
  if (r.status == 0 && all.find("FS is consistent") != std::string::npos) return "";
  return "exit " + std::to_string(r.status) + ": " + all;
}

inline std::vector<uint8_t> Block(const std::string& image, uint64_t block) {
  return ReadBytes(image, block * kBlock, kBlock);
}

inline void PutBlock(const std::string& image, uint64_t block, const std::vector<uint8_t>& bytes) {
  WriteBytes(image, block * kBlock, bytes);
}

// One logged block: `home` gets `content` when the log is replayed.
struct Logged {
  uint32_t home;
  std::vector<uint8_t> content;
};

struct Transaction {
  std::vector<Logged> blocks;
  bool brokenRecord = false;  // its log record lacks its magic
};

struct BuiltLog {
  std::vector<uint32_t> heads;      // oldest first
  std::vector<uint32_t> records;    // one per transaction
  std::vector<uint32_t> wandered;   // every wandered block, in order
};

// Writes the transactions, oldest first, into free blocks from `firstFree`
// on; each head's counts are the volume's present ones. The header names
// the newest head; the footer keeps the last flushed one (0 after mkfs).
inline BuiltLog WriteLog(const std::string& image, uint32_t firstFree, const std::vector<Transaction>& transactions) {
  BuiltLog built;
  const std::vector<uint8_t> super = Block(image, 17);
  uint32_t next = firstFree;
  uint64_t previous = Common::GetLE64(Block(image, 20).data());
  uint64_t id = 1;
  for (const Transaction& t : transactions) {
    const uint32_t head = next++;
    const uint32_t record = next++;
    std::vector<uint8_t> r(kBlock, 0);
    std::memcpy(r.data(), t.brokenRecord ? "LogMagcX" : "LogMagc4", 8);
    Common::PutLE64(r.data() + 8, id);
    Common::PutLE32(r.data() + 16, 2);
    Common::PutLE32(r.data() + 20, 1);
    Common::PutLE64(r.data() + 24, head);
    for (size_t i = 0; i < t.blocks.size(); ++i) {
      const uint32_t w = next++;
      PutBlock(image, w, t.blocks[i].content);
      Common::PutLE64(r.data() + 32 + 16 * i, t.blocks[i].home);
      Common::PutLE64(r.data() + 40 + 16 * i, w);
      built.wandered.push_back(w);
    }
    PutBlock(image, record, r);
    std::vector<uint8_t> h(kBlock, 0);
    std::memcpy(h.data(), "TxMagic4", 8);
    Common::PutLE64(h.data() + 8, id);
    Common::PutLE32(h.data() + 16, 1);
    Common::PutLE64(h.data() + 24, previous);
    Common::PutLE64(h.data() + 32, record);
    Common::PutLE64(h.data() + 40, Common::GetLE64(super.data() + 8));
    Common::PutLE64(h.data() + 48, Common::GetLE64(super.data() + 32));
    Common::PutLE64(h.data() + 56, Common::GetLE64(super.data() + 24));
    PutBlock(image, head, h);
    built.heads.push_back(head);
    built.records.push_back(record);
    previous = head;
    ++id;
  }
  std::vector<uint8_t> header = Block(image, 19);
  Common::PutLE64(header.data(), previous);
  PutBlock(image, 19, header);
  return built;
}

// The master superblock with another label: a block whose replay shows.
inline std::vector<uint8_t> MasterWithLabel(const std::string& image, const std::string& label) {
  std::vector<uint8_t> master = Block(image, 16);
  std::memset(master.data() + 36, 0, 16);
  std::memcpy(master.data() + 36, label.data(), std::min<size_t>(label.size(), 16));
  return master;
}

// Bit `block` of the on-disk bitmap of a volume below 32736 blocks.
inline bool MarkedInFirstBitmap(const std::string& image, uint32_t block) {
  const std::vector<uint8_t> b = Block(image, 18);
  const uint32_t bit = block + 32;
  return (b[bit >> 3] >> (bit & 7)) & 1;
}

inline bool BitmapChecksumHolds(const std::vector<uint8_t>& b) {
  return Common::Adler32(b.data() + 4, b.size() - 4) == Common::GetLE32(b.data());
}

}  // namespace Reiser4TestSupport
