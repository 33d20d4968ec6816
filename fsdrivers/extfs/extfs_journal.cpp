// The journal's block layouts, big-endian as the format keeps them: the
// superblock's fields, the descriptor's tags, the commit block; every
// checksum from libext2fs.
#include "fsdrivers/extfs/extfs_journal.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.h"

using Common::GetBE32;
using Common::PutBE16;
using Common::PutBE32;
using Common::PutBE64;

namespace extfs {

namespace {

constexpr uint32_t kMagic = 0xC03B3998;
constexpr uint32_t kDescriptor = 1, kCommitBlock = 2, kSuperblockV1 = 3, kSuperblockV2 = 4;

// Superblock fields.
constexpr uint32_t kSbBlockSize = 0x0C, kSbMaxLength = 0x10, kSbFirst = 0x14, kSbSequence = 0x18, kSbStart = 0x1C;
constexpr uint32_t kSbCompat = 0x24, kSbIncompat = 0x28, kSbRoCompat = 0x2C, kSbUuid = 0x30, kSbUsers = 0x40;
constexpr uint32_t kSbChecksumType = 0x50, kSbChecksum = 0xFC, kSbBytes = 1024;

constexpr uint32_t kCompatChecksum = 0x1;
constexpr uint32_t kIncompatRevoke = 0x1, kIncompat64Bit = 0x2, kIncompatAsyncCommit = 0x4, kIncompatCsumV2 = 0x8,
                   kIncompatCsumV3 = 0x10;
// An incompatible feature outside this set leaves the journal unwritable.
constexpr uint32_t kKnownIncompat =
    kIncompatRevoke | kIncompat64Bit | kIncompatAsyncCommit | kIncompatCsumV2 | kIncompatCsumV3;
constexpr uint8_t kCrc32cType = 4;

// Tag flags.
constexpr uint32_t kTagEscaped = 0x1, kTagSameUuid = 0x2, kTagLast = 0x8;

// Commit block fields.
constexpr uint32_t kCommitChecksumType = 0x0C, kCommitChecksumSize = 0x0D, kCommitChecksum = 0x10;
constexpr uint32_t kCommitSeconds = 0x30, kCommitNanoseconds = 0x38;
constexpr uint8_t kCrc32Type = 1, kCrc32Size = 4;

// These 12 bytes open descriptor and commit blocks alike; a descriptor's tags start right behind
// them.
void PutHeader(uint8_t* block, uint32_t type, uint32_t sequence) {
  PutBE32(block, kMagic);
  PutBE32(block + 4, type);
  PutBE32(block + 8, sequence);
}

}  // namespace

// Each early return leaves writable_ false, and Fits then refuses every count. The caller's
// superblock must be a full block long, as all of it is copied.
JournalLog::JournalLog(const uint8_t* superblock, uint32_t blockSize, std::vector<uint64_t> blocks)
    : blockSize_(blockSize), blocks_(std::move(blocks)), superblock_(superblock, superblock + blockSize) {
  const uint8_t* sb = superblock_.data();
  if (blockSize_ < kSbBytes || GetBE32(sb) != kMagic) return;
  const uint32_t type = GetBE32(sb + 4);
  if (type != kSuperblockV1 && type != kSuperblockV2) return;
  const bool v2 = type == kSuperblockV2;
  // A version 1 superblock has no feature fields, so whatever lies there is not read as features.
  compat_ = v2 ? GetBE32(sb + kSbCompat) : 0;
  incompat_ = v2 ? GetBE32(sb + kSbIncompat) : 0;
  first_ = GetBE32(sb + kSbFirst);
  maxLength_ = GetBE32(sb + kSbMaxLength);
  // Read before the checks that follow, so that HoldsLog also answers for a journal with features
  // this writer does not know.
  start_ = GetBE32(sb + kSbStart);
  sequence_ = GetBE32(sb + kSbSequence);
  if (GetBE32(sb + kSbBlockSize) != blockSize_) return;
  if (v2 && ((incompat_ & ~kKnownIncompat) != 0 || GetBE32(sb + kSbRoCompat) != 0 || GetBE32(sb + kSbUsers) > 1))
    return;
  const bool csum = (incompat_ & (kIncompatCsumV2 | kIncompatCsumV3)) != 0;
  if (csum && sb[kSbChecksumType] != kCrc32cType) return;
  // Journal block 0 is the superblock, so the log starts at 1 or later; it runs up to maxLength_,
  // and blocks_ must have a home for each of its blocks.
  if (first_ < 1 || first_ >= maxLength_ || maxLength_ > blocks_.size()) return;
  if (incompat_ & kIncompatCsumV3) {
    tagBytes_ = 16;
  } else {
    // For example, 64-bit tags with version 2 checksums take 12 + 2 = 14 bytes.
    tagBytes_ = (incompat_ & kIncompat64Bit) ? 12 : 8;
    if (incompat_ & kIncompatCsumV2) tagBytes_ += 2;
  }
  tailBytes_ = csum ? 4 : 0;
  if (csum) {
    // The seed ties the checksums of tags, descriptors and commit blocks to this journal's UUID.
    seed_ = Crc32c(~0u, sb + kSbUuid, 16);
    const uint32_t stored = GetBE32(sb + kSbChecksum);
    // The stored sum was taken with its own field zero, so it is recomputed on a copy and
    // superblock_ stays as read.
    std::vector<uint8_t> copy(sb, sb + kSbBytes);
    PutBE32(copy.data() + kSbChecksum, 0);
    if (Crc32c(~0u, copy.data(), kSbBytes) != stored) return;
  }
  // A transaction is its descriptors, its copies and the commit block; the
  // first tag of each descriptor carries the journal's UUID.
  const uint32_t room = blockSize_ - 12 - tailBytes_;
  if (room < tagBytes_ + 16) return;
  // With 4096-byte blocks, 8-byte tags and no tail, room is 4084 and a descriptor holds 1 + 4060 /
  // 8 = 508 tags.
  const size_t perDescriptor = 1 + (room - tagBytes_ - 16) / tagBytes_;
  const size_t log = maxLength_ - first_;
  if (log < 3) return;
  // A first estimate, lowered until copies, descriptors and commit block fit. A log of 1023 blocks
  // at 508 tags each gives 1019 copies, 3 descriptors and 1 commit, which is exactly 1023.
  size_t most = (log - 1) * perDescriptor / (perDescriptor + 1);
  while (most > 0 && most + (most + perDescriptor - 1) / perDescriptor + 1 > log) --most;
  mostLogged_ = most;
  perDescriptor_ = perDescriptor;
  position_ = first_;
  startSequence_ = sequence_;
  writable_ = most > 0;
}

bool JournalLog::Fits(size_t count) const noexcept {
  if (!writable_ || count == 0 || count > mostLogged_) return false;
  // 600 copies at 508 tags per descriptor need 600 + 2 + 1 = 603 blocks. The log does not wrap:
  // what is left up to maxLength_ must hold them all.
  const size_t blocks = count + (count + perDescriptor_ - 1) / perDescriptor_ + 1;
  return blocks <= maxLength_ - position_;
}

uint32_t JournalLog::Crc32c(uint32_t seed, const uint8_t* bytes, size_t size) const {
  return ext2fs_crc32c_le(seed, bytes, size);
}

void JournalLog::PutTag(uint8_t* tag, uint64_t home, uint32_t flags, const uint8_t* copy) const {
  PutBE32(tag, static_cast<uint32_t>(home));
  uint32_t sum = 0;
  if (tailBytes_ != 0) {
    uint8_t sequence[4];
    PutBE32(sequence, sequence_);
    // The sum covers the copy as it is logged, so any escaping must be done before this call.
    sum = Crc32c(Crc32c(seed_, sequence, 4), copy, blockSize_);
  }
  if (incompat_ & kIncompatCsumV3) {
    PutBE32(tag + 4, flags);
    if (incompat_ & kIncompat64Bit) PutBE32(tag + 8, static_cast<uint32_t>(home >> 32));
    PutBE32(tag + 12, sum);
    return;
  }
  // This tag form has room for the low 16 bits of the sum alone.
  PutBE16(tag + 4, static_cast<uint16_t>(sum));
  PutBE16(tag + 6, static_cast<uint16_t>(flags));
  if (incompat_ & kIncompat64Bit) PutBE32(tag + 8, static_cast<uint32_t>(home >> 32));
}

// Neither position_ nor sequence_ moves here; Commit advances both. A second Body without a Commit
// between would fill the same journal blocks under the same sequence.
std::vector<JournalWrite> JournalLog::Body(const std::vector<LoggedBlock>& logged) {
  std::vector<JournalWrite> out;
  // More would run past the log's end.
  if (!Fits(logged.size())) return out;
  // The first transaction after an emptying gives the sequence that Started will name.
  if (position_ == first_) startSequence_ = sequence_;
  uint32_t position = position_;
  auto next = [&]() {
    out.push_back(JournalWrite{blocks_[position++], std::vector<uint8_t>(blockSize_, 0)});
    // An index stays valid while out grows; a reference might not.
    return out.size() - 1;
  };
  const bool wide = (incompat_ & kIncompat64Bit) != 0;
  size_t i = 0;
  while (i < logged.size()) {
    const size_t d = next();
    PutHeader(out[d].bytes.data(), kDescriptor, sequence_);
    uint32_t offset = 12;
    const uint32_t end = blockSize_ - tailBytes_;
    size_t lastTag = 0;
    bool firstTag = true;
    std::vector<size_t> copies;
    while (i < logged.size() && offset + tagBytes_ + (firstTag ? 16 : 0) <= end) {
      const LoggedBlock& b = logged[i];
      // A tag without the 64-bit feature cannot name a home of 2^32 or above, so the whole
      // transaction is given up with an empty result.
      if (!wide && (b.home >> 32) != 0) return {};
      const size_t c = next();
      uint8_t* copy = out[c].bytes.data();
      std::memcpy(copy, b.bytes, blockSize_);
      uint32_t flags = firstTag ? 0 : kTagSameUuid;
      // A copy that would read as a journal block is logged with its
      // first word cleared; the replay puts the magic back.
      if (GetBE32(copy) == kMagic) {
        PutBE32(copy, 0);
        flags |= kTagEscaped;
      }
      PutTag(out[d].bytes.data() + offset, b.home, flags, copy);
      lastTag = offset;
      offset += tagBytes_;
      if (firstTag) {
        std::memcpy(out[d].bytes.data() + offset, superblock_.data() + kSbUuid, 16);
        offset += 16;
        firstTag = false;
      }
      copies.push_back(c);
      ++i;
    }
    uint8_t* descriptor = out[d].bytes.data();
    // Which tag is last is known only once the loop ends, so its flag is added afterwards: a
    // 32-bit field at 4 for version 3 tags, a 16-bit one at 6 otherwise.
    uint8_t* flagsAt = descriptor + lastTag + ((incompat_ & kIncompatCsumV3) ? 4 : 6);
    if (incompat_ & kIncompatCsumV3)
      PutBE32(flagsAt, GetBE32(flagsAt) | kTagLast);
    else
      PutBE16(flagsAt, static_cast<uint16_t>(Common::GetBE16(flagsAt) | kTagLast));
    // Taken last, over the finished tags and with the tail still zero.
    if (tailBytes_ != 0) PutBE32(descriptor + blockSize_ - 4, Crc32c(seed_, descriptor, blockSize_));
  }
  bodyBlocks_ = static_cast<uint32_t>(out.size());
  // The old checksum runs over the body in log order, whatever order the caller writes it in, and
  // waits here for Commit.
  bodySum_ = ~0u;
  if ((compat_ & kCompatChecksum) && tailBytes_ == 0)
    for (const JournalWrite& w : out) bodySum_ = ext2fs_crc32_be(bodySum_, w.bytes.data(), blockSize_);
  return out;
}

JournalWrite JournalLog::Commit(uint64_t seconds, uint32_t nanoseconds) {
  // Follows the body directly: 6 body blocks from position 10 put the commit at 16 and the next
  // transaction at 17.
  JournalWrite w{blocks_[position_ + bodyBlocks_], std::vector<uint8_t>(blockSize_, 0)};
  uint8_t* block = w.bytes.data();
  PutHeader(block, kCommitBlock, sequence_);
  PutBE64(block + kCommitSeconds, seconds);
  PutBE32(block + kCommitNanoseconds, nanoseconds);
  if (tailBytes_ != 0) {
    // The checksum field is still zero while the sum is taken.
    PutBE32(block + kCommitChecksum, Crc32c(seed_, block, blockSize_));
  } else if (compat_ & kCompatChecksum) {
    block[kCommitChecksumType] = kCrc32Type;
    block[kCommitChecksumSize] = kCrc32Size;
    PutBE32(block + kCommitChecksum, bodySum_);
  }
  position_ += bodyBlocks_ + 1;
  ++sequence_;
  bodyBlocks_ = 0;
  return w;
}

JournalWrite JournalLog::Superblock(bool started) const {
  JournalWrite w{blocks_[0], superblock_};
  uint8_t* sb = w.bytes.data();
  // A start of 0 marks an empty log. Otherwise start and sequence must name the same transaction,
  // the first since the log was emptied.
  PutBE32(sb + kSbStart, started ? first_ : 0);
  PutBE32(sb + kSbSequence, started ? startSequence_ : sequence_);
  if (tailBytes_ != 0) {
    PutBE32(sb + kSbChecksum, 0);
    PutBE32(sb + kSbChecksum, Crc32c(~0u, sb, kSbBytes));
  }
  return w;
}

JournalWrite JournalLog::Emptied() {
  JournalWrite w = Superblock(false);
  // Kept as the base for later superblocks. The state here changes at once, so the caller must get
  // this block to the disk before it writes the next body.
  superblock_ = w.bytes;
  start_ = 0;
  position_ = first_;
  // Sequences go on counting: after transactions 5 to 7 the superblock names 8, so their old
  // blocks left in the log do not match what a replay expects.
  startSequence_ = sequence_;
  return w;
}

}  // namespace extfs
