#pragma once
// The volume's internal journal as a writer sees it: where its blocks lie,
// and the blocks of one transaction (descriptors with their tags, the
// copies, the commit block) and of its superblock, laid out as the kernel
// and e2fsck replay them. The driver decides when each one is written.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace extfs {

// One block the journal logs: its home on the volume and the bytes it gets.
struct LoggedBlock {
  uint64_t home;
  const uint8_t* bytes;
};

// One block to write: where on the volume, and its bytes.
struct JournalWrite {
  uint64_t block;
  std::vector<uint8_t> bytes;
};

class JournalLog {
 public:
  // The journal whose first block reads `superblock` (a block of it) and
  // whose blocks lie at `blocks`, one volume block per journal block.
  JournalLog(const uint8_t* superblock, uint32_t blockSize, std::vector<uint64_t> blocks);

  // Whether this writer knows every feature the journal has and its
  // geometry holds together; only then is anything written through it.
  bool Writable() const noexcept { return writable_; }
  // Whether the journal holds transactions not yet replayed.
  bool HoldsLog() const noexcept { return start_ != 0; }
  // The most blocks one transaction may log.
  size_t MostLogged() const noexcept { return mostLogged_; }
  // Whether a transaction of `count` blocks fits after those the log
  // holds since it was last emptied.
  bool Fits(size_t count) const noexcept;
  // Whether the log holds transactions since it was last emptied: the
  // first of them then needs the superblock naming it.
  bool Live() const noexcept { return position_ != first_; }

  // The descriptors and copies of the next transaction, after the last
  // commit block of the log (its first block when empty); none for more
  // than fit (or none).
  std::vector<JournalWrite> Body(const std::vector<LoggedBlock>& logged);
  // The commit block after the last Body; the next Body follows it.
  JournalWrite Commit(uint64_t seconds, uint32_t nanoseconds);
  // The superblock naming the log's first transaction as its start, so
  // that a replay finds it and those after it.
  JournalWrite Started() const { return Superblock(true); }
  // The superblock of an empty log, the sequence past its last
  // transaction; the next Body starts the log anew.
  JournalWrite Emptied();

  uint32_t Sequence() const noexcept { return sequence_; }

 private:
  JournalWrite Superblock(bool started) const;
  uint32_t Crc32c(uint32_t seed, const uint8_t* bytes, size_t size) const;
  void PutTag(uint8_t* tag, uint64_t home, uint32_t flags, const uint8_t* copy) const;

  uint32_t blockSize_;
  std::vector<uint64_t> blocks_;
  std::vector<uint8_t> superblock_;
  bool writable_ = false;
  uint32_t first_ = 0, maxLength_ = 0, start_ = 0, sequence_ = 0;
  // Where the next transaction goes, and the sequence of the log's first.
  uint32_t position_ = 0, startSequence_ = 0;
  size_t perDescriptor_ = 1;
  uint32_t compat_ = 0, incompat_ = 0;
  uint32_t tagBytes_ = 8, tailBytes_ = 0;
  uint32_t seed_ = 0;
  size_t mostLogged_ = 0;
  // Journal blocks the last Body filled, and the sum over them when the
  // commit carries the old whole-transaction checksum.
  uint32_t bodyBlocks_ = 0;
  uint32_t bodySum_ = 0;
};

}  // namespace extfs
