#include "common/resume_record.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"

namespace Common {
namespace Resume {

namespace {

constexpr uint8_t kMagic[8] = {'C', 'V', 'R', 'E', 'S', 'U', 'M', 'E'};
constexpr uint64_t kStartBytes = 16;
constexpr uint64_t kTrailerBytes = 48;
constexpr uint64_t kDigestBytes = 32;
// Fixed bytes of a disk before its strings and runs, and of one run: what a
// count is held to before anything is allocated for it.
constexpr uint64_t kDiskMinBytes = 4 + 8 + 8 + 4 + 4 + 8 + 4 + 4;
constexpr uint64_t kRunBytes = 24;
constexpr uint64_t kMoveBytes = 28;
constexpr uint64_t kFillBytes = 20;
constexpr uint64_t kPatchBytes = 28;
constexpr uint64_t kChangeBytes = 8;
// The mark slots of a version 2 file, between the header block and the
// trailer.
constexpr uint64_t kSlotBytes = 64;
constexpr uint64_t kSlotsBytes = 2 * kSlotBytes;
constexpr uint8_t kSlotMagic[8] = {'C', 'V', 'M', 'A', 'R', 'K', 0, 0};
constexpr uint32_t kBarrierFlag = 1;
constexpr size_t kStreamPiece = 1u << 20;

constexpr uint32_t kDamagedMessage = 7870;
constexpr uint32_t kTooShortMessage = 7871;
constexpr uint32_t kMagicMessage = 7872;
constexpr uint32_t kVersionMessage = 7873;
constexpr uint32_t kDigestMessage = 7874;
constexpr uint32_t kHeaderPlaceMessage = 7875;
constexpr uint32_t kHeaderEndsMessage = 7876;
constexpr uint32_t kTextMessage = 7877;
constexpr uint32_t kOperationMessage = 7878;
constexpr uint32_t kStepMessage = 7879;
constexpr uint32_t kCountMessage = 7880;
constexpr uint32_t kSectorSizeMessage = 7881;
constexpr uint32_t kRunDiskMessage = 7882;
constexpr uint32_t kRunDataMessage = 7883;
constexpr uint32_t kOverlapMessage = 7884;
constexpr uint32_t kSameStorageMessage = 7885;
constexpr uint32_t kWriteMessage = 7886;
constexpr uint32_t kReadMessage = 7887;
constexpr uint32_t kRemoveMessage = 7888;
constexpr uint32_t kFolderMessage = 7889;
constexpr uint32_t kMoveMessage = 7890;
constexpr uint32_t kFillMessage = 7891;
constexpr uint32_t kPatchMessage = 7892;

const char* const kOperations[] = {"resize", "move", "copy"};

// "The resume record '<file>' cannot be used: <what>".
Error Damaged(uint64_t lineTag, const std::string& file, uint32_t what) {
  // The file's name goes in last: a brace in it must not take the reason.
  Fdisk::FormatMessage text(Msg(kDamagedMessage));
  const char16_t* reason = Msg(what);
  text.SetIndex(1);
  text.Arg(reason != nullptr ? reason : u"");
  text.SetIndex(0);
  text.Arg(ToUtf16(file));
  return Error(lineTag, kErrFileCorrupted, text.Text().c_str());
}

// A failure of the file itself: the text names it, errno is the reason.
Error FileFailure(uint64_t lineTag, uint32_t code, uint32_t message, const std::string& file, int err) {
  Fdisk::FormatMessage text(Msg(message));
  text << ToUtf16(file);
  Error error(lineTag, code, text.Text().c_str());
  if (err != 0) error.SetSystemReasonAt(lineTag, err);
  return error;
}

// A write of the file that failed; a full disk is said so.
Error WriteFailure(uint64_t lineTag, const std::string& file, int err) {
  return FileFailure(lineTag, err == ENOSPC ? kErrDiskFull : kErrFileWrite, kWriteMessage, file, err);
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Loops `io` (pread64 or pwrite64) over the whole range: 0 or the errno of
// the first failure. A file that ends early is EIO.
template <typename Io, typename Pointer>
int Transfer(Io io, int fd, uint64_t offset, Pointer bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = io(fd, bytes, size, static_cast<off64_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int ReadAll(int fd, uint64_t offset, void* bytes, size_t size) {
  return Transfer(pread64, fd, offset, static_cast<uint8_t*>(bytes), size);
}

int WriteAll(int fd, uint64_t offset, const void* bytes, size_t size) {
  return Transfer(pwrite64, fd, offset, static_cast<const uint8_t*>(bytes), size);
}

int FlushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (fsync(fd) != 0) err = errno;
  close(fd);
  return err;
}

// A SHA-256 in progress.
class Sha256Digest {
 public:
  Sha256Digest() {
    RequireCryptoLibrary(COMMON_LINE_TAG, kErrNotSupported, "Internal error: SHA-256 failed");
    context_ = Crypto::MdCtxNew();
    if (context_ == nullptr || Crypto::DigestInitEx(context_, Crypto::Sha256(), nullptr) != 1)
      throw Error::NoMemoryError();
  }
  ~Sha256Digest() { Crypto::MdCtxFree(context_); }
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void Add(const void* bytes, size_t size) {
    if (size != 0 && Crypto::DigestUpdate(context_, bytes, size) != 1) throw Error::NoMemoryError();
  }
  void Finish(uint8_t out[32]) {
    unsigned int length = 0;
    if (Crypto::DigestFinalEx(context_, out, &length) != 1 || length != 32) throw Error::NoMemoryError();
  }

 private:
  EVP_MD_CTX* context_ = nullptr;
};

// Little-endian fields of a header block, never past its end. Each getter
// answers false once the block has ended inside a field.
class FieldReader {
 public:
  FieldReader(const uint8_t* bytes, uint64_t size) : p_(bytes), left_(size) {}

  uint64_t Left() const { return left_; }
  bool U32(uint32_t& out) {
    if (left_ < 4) return false;
    out = GetLE32(p_);
    Skip(4);
    return true;
  }
  bool U64(uint64_t& out) {
    if (left_ < 8) return false;
    out = GetLE64(p_);
    Skip(8);
    return true;
  }
  bool Bytes(uint8_t* out, size_t size) {
    if (left_ < size) return false;
    std::memcpy(out, p_, size);
    Skip(size);
    return true;
  }
  // 0 when read, else the message of what is wrong.
  uint32_t Text(std::string& out) {
    uint32_t length = 0;
    if (!U32(length) || left_ < length) return kHeaderEndsMessage;
    if (length > kMaxText) return kTextMessage;
    out.assign(reinterpret_cast<const char*>(p_), length);
    Skip(length);
    return 0;
  }

 private:
  void Skip(uint64_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  uint64_t left_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// and no NUL (a path cut short by one would name another file).
bool IsCleanText(const std::string& text) {
  if (text.size() > kMaxText) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p++;
    if (c == 0) return false;
    if (c < 0x80) continue;
    int more = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
      value = c & 0x1F;
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      value = c & 0x0F;
      least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      value = c & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      value = (value << 6) | (p[i] & 0x3F);
    }
    p += more;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  }
  return true;
}

bool IsSectorSize(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// 0 when the run lies in its disk and its bytes in a data area of
// `dataBytes`, else the message of what is wrong.
uint32_t CheckRun(const Disk& disk, const Run& run, uint64_t dataBytes) {
  if (run.count == 0 || run.first > disk.sectorCount || run.count > disk.sectorCount - run.first)
    return kRunDiskMessage;
  // sectorCount * sectorSize may pass 64 bits on a made-up disk; the run's
  // bytes must not.
  if (run.count > UINT64_MAX / disk.sectorSize) return kRunDataMessage;
  const uint64_t bytes = run.count * disk.sectorSize;
  if (run.dataOffset > dataBytes || bytes > dataBytes - run.dataOffset) return kRunDataMessage;
  return 0;
}

// 0 when the fill lies in its disk, else the message of what is wrong.
uint32_t CheckFill(const Disk& disk, const Fill& fill) {
  if (fill.count == 0 || fill.first > disk.sectorCount || fill.count > disk.sectorCount - fill.first ||
      fill.count > UINT64_MAX / disk.sectorSize)
    return kFillMessage;
  return 0;
}

// 0 when the patch lies in its disk, its changes in its sectors, ascending
// and apart, and their bytes in a data area of `dataBytes`; else the
// message of what is wrong.
uint32_t CheckPatch(const Disk& disk, const Patch& patch, uint64_t dataBytes) {
  if (patch.count == 0 || patch.first > disk.sectorCount || patch.count > disk.sectorCount - patch.first ||
      patch.count > UINT64_MAX / disk.sectorSize)
    return kPatchMessage;
  const uint64_t size = patch.count * disk.sectorSize;
  uint64_t end = 0;
  uint64_t bytes = 0;
  for (const Change& change : patch.changes) {
    if (change.length == 0 || change.offset < end || change.offset > size || change.length > size - change.offset)
      return kPatchMessage;
    end = uint64_t{change.offset} + change.length;
    bytes += change.length;  // at most the sectors' bytes: no overflow
  }
  if (patch.dataOffset > dataBytes || bytes > dataBytes - patch.dataOffset) return kRunDataMessage;
  return 0;
}

// Whether every move of `moves` (each batch ends at a move whose barrier
// follows it) reads only sectors no move of its own batch or of an earlier
// one writes: a redo of a cut batch, and every batch after, read the
// bytes they would have read uncut. Targets are disjoint.
bool MovesReadUnwritten(const std::vector<Move>& moves) {
  std::map<uint64_t, uint64_t> written;  // first -> end
  const auto writes = [&written](uint64_t first, uint64_t count) {
    auto it = written.lower_bound(first);
    if (it != written.end() && it->first < first + count) return true;
    return it != written.begin() && std::prev(it)->second > first;
  };
  for (size_t begin = 0; begin < moves.size();) {
    size_t end = begin;
    while (end < moves.size() && !moves[end].barrier) ++end;
    end = std::min(end + 1, moves.size());
    for (size_t i = begin; i < end; ++i) written.emplace(moves[i].target, moves[i].target + moves[i].count);
    for (size_t i = begin; i < end; ++i)
      if (writes(moves[i].source, moves[i].count)) return false;
    begin = end;
  }
  return true;
}

// Everything a reader checks once the fields are in, against a data area of
// `dataBytes`; 0 or the message of the first fault.
uint32_t CheckRecord(const Record& record, uint64_t dataBytes) {
  if (!IsCleanText(record.operation) || !IsCleanText(record.fsKind)) return kTextMessage;
  if (std::none_of(std::begin(kOperations), std::end(kOperations),
                   [&](const char* known) { return record.operation == known; }))
    return kOperationMessage;
  if (record.step > record.steps) return kStepMessage;
  using Storage = std::tuple<uint32_t, uint64_t, uint64_t>;
  std::vector<Storage> storages;
  storages.reserve(record.disks.size());
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  size_t moving = 0;
  for (const Disk& disk : record.disks) {
    if (!IsCleanText(disk.path) || !IsCleanText(disk.tableId)) return kTextMessage;
    if (!IsSectorSize(disk.sectorSize)) return kSectorSizeMessage;
    storages.emplace_back(disk.originKind, disk.originFirst, disk.originSecond);
    spans.clear();
    spans.reserve(disk.runs.size());
    for (const Run& run : disk.runs) {
      const uint32_t fault = CheckRun(disk, run, dataBytes);
      if (fault != 0) return fault;
      spans.emplace_back(run.first, run.count);
    }
    if (!disk.moves.empty()) {
      if (record.version < kMoveVersion || ++moving > 1 || !disk.moves.back().barrier) return kMoveMessage;
      for (const Move& move : disk.moves) {
        if (move.count == 0 || move.target > disk.sectorCount || move.count > disk.sectorCount - move.target ||
            move.source > disk.sectorCount || move.count > disk.sectorCount - move.source ||
            move.count > UINT64_MAX / disk.sectorSize)
          return kMoveMessage;
        spans.emplace_back(move.target, move.count);
      }
      if (record.mark > disk.moves.size()) return kMoveMessage;
    }
    if (!disk.fills.empty() && record.version < kFillVersion) return kFillMessage;
    for (const Fill& fill : disk.fills) {
      const uint32_t fault = CheckFill(disk, fill);
      if (fault != 0) return fault;
      spans.emplace_back(fill.first, fill.count);
    }
    if (!disk.patches.empty() && record.version < kPatchVersion) return kPatchMessage;
    for (const Patch& patch : disk.patches) {
      const uint32_t fault = CheckPatch(disk, patch, dataBytes);
      if (fault != 0) return fault;
      spans.emplace_back(patch.first, patch.count);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
      if (spans[i].first - spans[i - 1].first < spans[i - 1].second) return kOverlapMessage;
    if (!MovesReadUnwritten(disk.moves)) return kMoveMessage;
  }
  if (moving == 0 && record.mark != 0) return kMoveMessage;
  std::sort(storages.begin(), storages.end());
  if (std::adjacent_find(storages.begin(), storages.end()) != storages.end()) return kSameStorageMessage;
  return 0;
}

// Decodes a header block into `out`; 0 or the message of the first fault.
uint32_t DecodeHeader(const uint8_t* bytes, uint64_t size, uint64_t dataBytes, uint32_t version, uint64_t mark,
                      Record& out) {
  FieldReader in(bytes, size);
  Record record;
  record.version = version;
  record.mark = mark;
  uint32_t fault = in.Text(record.operation);
  if (fault != 0) return fault;
  if (!in.U32(record.step) || !in.U32(record.steps) || !in.U32(record.partitionNumber) ||
      !in.U64(record.oldStart) || !in.U64(record.oldSize) || !in.U64(record.newStart) || !in.U64(record.newSize))
    return kHeaderEndsMessage;
  fault = in.Text(record.fsKind);
  if (fault != 0) return fault;
  uint32_t diskCount = 0;
  if (!in.Bytes(record.headDigest.data(), record.headDigest.size()) || !in.U32(diskCount))
    return kHeaderEndsMessage;
  if (diskCount > in.Left() / kDiskMinBytes) return kCountMessage;
  record.disks.resize(diskCount);
  for (Disk& disk : record.disks) {
    if (!in.U32(disk.originKind) || !in.U64(disk.originFirst) || !in.U64(disk.originSecond))
      return kHeaderEndsMessage;
    fault = in.Text(disk.path);
    if (fault != 0) return fault;
    if (!in.U32(disk.sectorSize) || !in.U64(disk.sectorCount)) return kHeaderEndsMessage;
    fault = in.Text(disk.tableId);
    if (fault != 0) return fault;
    uint32_t runCount = 0;
    if (!in.U32(runCount)) return kHeaderEndsMessage;
    if (runCount > in.Left() / kRunBytes) return kCountMessage;
    disk.runs.resize(runCount);
    for (Run& run : disk.runs)
      if (!in.U64(run.first) || !in.U64(run.count) || !in.U64(run.dataOffset)) return kHeaderEndsMessage;
    if (version < kMoveVersion) continue;
    uint32_t moveCount = 0;
    if (!in.U32(moveCount)) return kHeaderEndsMessage;
    if (moveCount > in.Left() / kMoveBytes) return kCountMessage;
    disk.moves.resize(moveCount);
    for (Move& move : disk.moves) {
      uint32_t flags = 0;
      if (!in.U64(move.target) || !in.U64(move.source) || !in.U64(move.count) || !in.U32(flags))
        return kHeaderEndsMessage;
      if ((flags & ~kBarrierFlag) != 0) return kMoveMessage;
      move.barrier = (flags & kBarrierFlag) != 0;
    }
    if (version < kFillVersion) continue;
    uint32_t fillCount = 0;
    if (!in.U32(fillCount)) return kHeaderEndsMessage;
    if (fillCount > in.Left() / kFillBytes) return kCountMessage;
    disk.fills.resize(fillCount);
    for (Fill& fill : disk.fills) {
      uint32_t byte = 0;
      if (!in.U64(fill.first) || !in.U64(fill.count) || !in.U32(byte)) return kHeaderEndsMessage;
      if (byte > 0xFF) return kFillMessage;
      fill.byte = static_cast<uint8_t>(byte);
    }
    if (version < kPatchVersion) continue;
    uint32_t patchCount = 0;
    if (!in.U32(patchCount)) return kHeaderEndsMessage;
    if (patchCount > in.Left() / kPatchBytes) return kCountMessage;
    disk.patches.resize(patchCount);
    for (Patch& patch : disk.patches) {
      uint32_t changeCount = 0;
      if (!in.U64(patch.first) || !in.U64(patch.count) || !in.U64(patch.dataOffset) || !in.U32(changeCount))
        return kHeaderEndsMessage;
      if (changeCount > in.Left() / kChangeBytes) return kCountMessage;
      patch.changes.resize(changeCount);
      for (Change& change : patch.changes)
        if (!in.U32(change.offset) || !in.U32(change.length)) return kHeaderEndsMessage;
    }
  }
  if (in.Left() != 0) return kHeaderPlaceMessage;
  fault = CheckRecord(record, dataBytes);
  if (fault != 0) return fault;
  out = std::move(record);
  return 0;
}

void PutText(std::string& out, const std::string& text) {
  uint8_t length[4];
  PutLE32(length, static_cast<uint32_t>(text.size()));
  out.append(reinterpret_cast<const char*>(length), 4);
  out += text;
}

void PutU32(std::string& out, uint32_t value) {
  uint8_t bytes[4];
  PutLE32(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), 4);
}

void PutU64(std::string& out, uint64_t value) {
  uint8_t bytes[8];
  PutLE64(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), 8);
}

std::string EncodeHeader(const Record& record) {
  std::string out;
  PutText(out, record.operation);
  PutU32(out, record.step);
  PutU32(out, record.steps);
  PutU32(out, record.partitionNumber);
  PutU64(out, record.oldStart);
  PutU64(out, record.oldSize);
  PutU64(out, record.newStart);
  PutU64(out, record.newSize);
  PutText(out, record.fsKind);
  out.append(reinterpret_cast<const char*>(record.headDigest.data()), record.headDigest.size());
  PutU32(out, static_cast<uint32_t>(record.disks.size()));
  for (const Disk& disk : record.disks) {
    PutU32(out, disk.originKind);
    PutU64(out, disk.originFirst);
    PutU64(out, disk.originSecond);
    PutText(out, disk.path);
    PutU32(out, disk.sectorSize);
    PutU64(out, disk.sectorCount);
    PutText(out, disk.tableId);
    PutU32(out, static_cast<uint32_t>(disk.runs.size()));
    for (const Run& run : disk.runs) {
      PutU64(out, run.first);
      PutU64(out, run.count);
      PutU64(out, run.dataOffset);
    }
    if (record.version < kMoveVersion) continue;
    PutU32(out, static_cast<uint32_t>(disk.moves.size()));
    for (const Move& move : disk.moves) {
      PutU64(out, move.target);
      PutU64(out, move.source);
      PutU64(out, move.count);
      PutU32(out, move.barrier ? kBarrierFlag : 0);
    }
    if (record.version < kFillVersion) continue;
    PutU32(out, static_cast<uint32_t>(disk.fills.size()));
    for (const Fill& fill : disk.fills) {
      PutU64(out, fill.first);
      PutU64(out, fill.count);
      PutU32(out, fill.byte);
    }
    if (record.version < kPatchVersion) continue;
    PutU32(out, static_cast<uint32_t>(disk.patches.size()));
    for (const Patch& patch : disk.patches) {
      PutU64(out, patch.first);
      PutU64(out, patch.count);
      PutU64(out, patch.dataOffset);
      PutU32(out, static_cast<uint32_t>(patch.changes.size()));
      for (const Change& change : patch.changes) {
        PutU32(out, change.offset);
        PutU32(out, change.length);
      }
    }
  }
  return out;
}

void PutStart(uint8_t out[kStartBytes], uint32_t version) {
  std::memcpy(out, kMagic, sizeof kMagic);
  PutLE32(out + 8, version);
  PutLE32(out + 12, 0);
}

// 0 or the message of what is wrong with the first bytes; the version in
// `version`.
uint32_t CheckStart(const uint8_t* bytes, uint32_t& version) {
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || GetLE32(bytes + 12) != 0) return kMagicMessage;
  version = GetLE32(bytes + 8);
  if (version < kVersion || version > kPatchVersion) return kVersionMessage;
  return 0;
}

uint64_t SlotsBytes(uint32_t version) { return version >= kMoveVersion ? kSlotsBytes : 0; }

// Where the header block lies, from the trailer of a file of `size` bytes:
// 0 or the message of what is wrong. The data area ends where it begins,
// and the mark slots (version 2) follow it.
uint32_t PlaceHeader(const uint8_t* trailer, uint64_t size, uint32_t version, uint64_t& offset, uint64_t& length) {
  offset = GetLE64(trailer);
  length = GetLE64(trailer + 8);
  if (size < kStartBytes + kTrailerBytes + SlotsBytes(version)) return kTooShortMessage;
  const uint64_t end = size - kTrailerBytes - SlotsBytes(version);
  if (offset < kStartBytes || offset > end || length != end - offset) return kHeaderPlaceMessage;
  return 0;
}

void PutSlot(uint8_t out[kSlotBytes], uint64_t sequence, uint64_t mark) {
  std::memset(out, 0, kSlotBytes);
  std::memcpy(out, kSlotMagic, sizeof kSlotMagic);
  PutLE64(out + 8, sequence);
  PutLE64(out + 16, mark);
  Sha256Digest digest;
  digest.Add(out, 32);
  digest.Finish(out + 32);
}

// The mark of two slots: that of the valid one with the higher sequence,
// 0 when neither is valid; its sequence in `sequence`.
uint64_t MarkOf(const uint8_t slots[kSlotsBytes], uint64_t& sequence) {
  uint64_t mark = 0;
  sequence = 0;
  for (int i = 0; i < 2; ++i) {
    const uint8_t* slot = slots + i * kSlotBytes;
    if (std::memcmp(slot, kSlotMagic, sizeof kSlotMagic) != 0) continue;
    uint8_t check[kSlotBytes];
    PutSlot(check, GetLE64(slot + 8), GetLE64(slot + 16));
    if (std::memcmp(check, slot, kSlotBytes) != 0) continue;
    if (GetLE64(slot + 8) >= sequence) {
      sequence = GetLE64(slot + 8);
      mark = GetLE64(slot + 16);
    }
  }
  return mark;
}

// The file opened for reading, checked to be a plain file; its size in
// `size`. Throws what is wrong.
int OpenRecordFile(const std::string& path, uint64_t& size, bool writable) {
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_LARGEFILE);
  if (fd < 0) throw FileFailure(COMMON_LINE_TAG, errno == ENOENT ? kErrFileNotFound : kErrFileOpen, kReadMessage,
                                path, errno);
  struct stat64 st;
  if (fstat64(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    throw FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw FileFailure(COMMON_LINE_TAG, kErrFileOpen, kReadMessage, path, EINVAL);
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// A record file open for reading, its first bytes and trailer checked.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile() {
    if (fd_ >= 0) close(fd_);
  }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The empty error once the file is open and its header block placed.
  Error Open(const std::string& path, bool writable = false) {
    fd_ = OpenRecordFile(path, size_, writable);
    if (size_ < kStartBytes + kTrailerBytes) return Damaged(COMMON_LINE_TAG, path, kTooShortMessage);
    int err = ReadAll(fd_, 0, start_, sizeof start_);
    if (err == 0) err = ReadAll(fd_, size_ - kTrailerBytes, trailer_, sizeof trailer_);
    if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
    uint32_t fault = CheckStart(start_, version_);
    if (fault == 0) fault = PlaceHeader(trailer_, size_, version_, headerOffset_, headerLength_);
    if (fault != 0) return Damaged(COMMON_LINE_TAG, path, fault);
    if (version_ >= kMoveVersion) {
      err = ReadAll(fd_, SlotsOffset(), slots_, sizeof slots_);
      if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
      mark_ = MarkOf(slots_, sequence_);
    }
    return Error();
  }

  uint32_t Version() const { return version_; }
  uint64_t Mark() const { return mark_; }
  uint64_t SlotsOffset() const { return headerOffset_ + headerLength_; }
  // Writes the next mark into the older slot and flushes it: 0 or errno.
  int AdvanceMark(uint64_t mark) {
    uint8_t slot[kSlotBytes];
    PutSlot(slot, sequence_ + 1, mark);
    const uint64_t at = SlotsOffset() + ((sequence_ + 1) % 2) * kSlotBytes;
    int err = WriteAll(fd_, at, slot, sizeof slot);
    if (err == 0 && fdatasync(fd_) != 0) err = errno;
    if (err != 0) return err;
    ++sequence_;
    mark_ = mark;
    return 0;
  }

  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }
  const uint8_t* Start() const { return start_; }
  const uint8_t* Trailer() const { return trailer_; }
  uint64_t HeaderOffset() const { return headerOffset_; }
  uint64_t HeaderLength() const { return headerLength_; }
  uint64_t DataBytes() const { return headerOffset_ - kStartBytes; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  uint8_t start_[kStartBytes] = {};
  uint8_t trailer_[kTrailerBytes] = {};
  uint64_t headerOffset_ = 0;
  uint64_t headerLength_ = 0;
  uint32_t version_ = 0;
  uint8_t slots_[kSlotsBytes] = {};
  uint64_t mark_ = 0;
  uint64_t sequence_ = 0;
};

Error ReadRecordOrThrow(const std::string& path, Record& record) {
  RecordFile file;
  Error opened = file.Open(path);
  if (opened.Failed()) return opened;
  const int fd = file.Fd();
  const uint64_t size = file.Size();
  const uint8_t* start = file.Start();
  const uint8_t* trailer = file.Trailer();
  const uint64_t headerOffset = file.HeaderOffset();
  const uint64_t headerLength = file.HeaderLength();
  int err = 0;
  uint32_t fault = 0;
  // One pass over the file: the digest, and the header block kept as it
  // goes by, so what is parsed is what was digested. Only the header block
  // is held in memory; the data area may be gigabytes.
  std::vector<uint8_t> header;
  if (headerLength > SIZE_MAX) return Damaged(COMMON_LINE_TAG, path, kCountMessage);
  try {
    header.resize(static_cast<size_t>(headerLength));
  } catch (const std::bad_alloc&) {
    return Damaged(COMMON_LINE_TAG, path, kCountMessage);
  }
  Sha256Digest digest;
  std::vector<uint8_t> piece(kStreamPiece);
  const uint64_t digested = size - kDigestBytes;
  for (uint64_t at = 0; at < digested;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), digested - at));
    err = ReadAll(fd, at, piece.data(), n);
    if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
    // The bytes that were checked above must be the bytes digested.
    if (at == 0 && std::memcmp(piece.data(), start, kStartBytes) != 0)
      return Damaged(COMMON_LINE_TAG, path, kDigestMessage);
    const uint64_t from = std::max(at, headerOffset);
    const uint64_t to = std::min(at + n, headerOffset + headerLength);
    if (from < to) std::memcpy(header.data() + (from - headerOffset), piece.data() + (from - at), to - from);
    const uint64_t fieldsAt = size - kTrailerBytes;
    const uint64_t fFrom = std::max(at, fieldsAt);
    const uint64_t fTo = at + n;
    if (fFrom < fTo &&
        std::memcmp(trailer + (fFrom - fieldsAt), piece.data() + (fFrom - at), static_cast<size_t>(fTo - fFrom)) != 0)
      return Damaged(COMMON_LINE_TAG, path, kDigestMessage);
    // The mark slots change in place and are not digested.
    const uint64_t slotsAt = file.SlotsOffset();
    const uint64_t slotsEnd = slotsAt + SlotsBytes(file.Version());
    const uint64_t cutFrom = std::min(std::max(at, slotsAt), at + n);
    const uint64_t cutTo = std::max(std::min(at + n, slotsEnd), cutFrom);
    digest.Add(piece.data(), static_cast<size_t>(cutFrom - at));
    digest.Add(piece.data() + (cutTo - at), static_cast<size_t>(at + n - cutTo));
    at += n;
  }
  uint8_t sum[kDigestBytes];
  digest.Finish(sum);
  if (std::memcmp(sum, trailer + 16, kDigestBytes) != 0) return Damaged(COMMON_LINE_TAG, path, kDigestMessage);
  fault = DecodeHeader(header.data(), header.size(), headerOffset - kStartBytes, file.Version(), file.Mark(), record);
  if (fault != 0) return Damaged(COMMON_LINE_TAG, path, fault);
  return Error();
}

}  // namespace

Error ParseRecord(const uint8_t* bytes, size_t size, Record& record) {
  static const char kMemory[] = "(memory)";
  try {
    const uint64_t total = size;
    if (bytes == nullptr || total < kStartBytes + kTrailerBytes)
      return Damaged(COMMON_LINE_TAG, kMemory, kTooShortMessage);
    uint32_t version = 0;
    uint32_t fault = CheckStart(bytes, version);
    if (fault != 0) return Damaged(COMMON_LINE_TAG, kMemory, fault);
    uint64_t headerOffset = 0;
    uint64_t headerLength = 0;
    fault = PlaceHeader(bytes + total - kTrailerBytes, total, version, headerOffset, headerLength);
    if (fault != 0) return Damaged(COMMON_LINE_TAG, kMemory, fault);
    const uint64_t slotsAt = headerOffset + headerLength;
    const uint64_t slots = SlotsBytes(version);
    Sha256Digest digest;
    digest.Add(bytes, static_cast<size_t>(slotsAt));
    digest.Add(bytes + slotsAt + slots, static_cast<size_t>(total - kDigestBytes - slotsAt - slots));
    uint8_t sum[kDigestBytes];
    digest.Finish(sum);
    if (std::memcmp(sum, bytes + total - kDigestBytes, kDigestBytes) != 0)
      return Damaged(COMMON_LINE_TAG, kMemory, kDigestMessage);
    uint64_t mark = 0;
    if (slots != 0) {
      uint64_t sequence = 0;
      mark = MarkOf(bytes + slotsAt, sequence);
    }
    fault = DecodeHeader(bytes + headerOffset, headerLength, headerOffset - kStartBytes, version, mark, record);
    if (fault != 0) return Damaged(COMMON_LINE_TAG, kMemory, fault);
    return Error();
  } catch (const Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return Error::NoMemoryError();
  }
}

Error ReadRecord(const std::string& path, Record& record) {
  try {
    return ReadRecordOrThrow(path, record);
  } catch (const Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return Error::NoMemoryError();
  }
}

// The writer's own thread: digests the posted buffers and writes them, in
// the data area's order, while the change goes on.
struct RecordWriter::Behind {
  struct Job {
    uint64_t offset = 0;  // in the data area
    std::vector<uint8_t> bytes;
  };
  // Waiting at most, besides the one being written: what memory the
  // appends may run ahead of the file by.
  static constexpr size_t kWaiting = 2;

  std::mutex mutex;
  std::condition_variable posted, finished;
  std::deque<Job> jobs;
  bool working = false;
  bool stopping = false;
  std::thread thread;
  int failed = 0;
  // The data area's bytes in the file.
  uint64_t writtenBytes = 0;
  // Those of buffers not written, since a write failed at or before them:
  // what they hold still reads back.
  std::vector<Job> unwritten;
  std::vector<std::vector<uint8_t>> spare;

  static int DigestAndWrite(int fd, evp_md_ctx_st* digest, const Job& job) {
    if (Crypto::DigestUpdate(digest, job.bytes.data(), job.bytes.size()) != 1) return ENOMEM;
    const int err = WriteAll(fd, kStartBytes + job.offset, job.bytes.data(), job.bytes.size());
    // Sent on to the drive now, so the flush that completes the record
    // finds little left to write; that flush is the barrier and reports
    // what failed.
    if (err == 0)
      (void)sync_file_range(fd, static_cast<off64_t>(kStartBytes + job.offset),
                            static_cast<off64_t>(job.bytes.size()), SYNC_FILE_RANGE_WRITE);
    return err;
  }

  // Under `mutex`; throws nothing, since the thread must not.
  void Finish(Job job, bool skipped, int err) noexcept {
    if (skipped || err != 0) {
      if (failed == 0) failed = err;
      try {
        unwritten.push_back(std::move(job));
      } catch (const std::bad_alloc&) {
        // Those bytes can no longer be read back: a read of them fails.
      }
    } else {
      writtenBytes = job.offset + job.bytes.size();
      job.bytes.clear();
      try {
        if (spare.size() < kWaiting + 1) spare.push_back(std::move(job.bytes));
      } catch (const std::bad_alloc&) {
      }
    }
    finished.notify_all();
  }

  void Run(int fd, evp_md_ctx_st* digest) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      posted.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      working = true;
      const bool skipped = failed != 0;
      lock.unlock();
      const int err = skipped ? 0 : DigestAndWrite(fd, digest, job);
      lock.lock();
      working = false;
      Finish(std::move(job), skipped, err);
    }
  }
};

RecordWriter::RecordWriter() = default;
RecordWriter::~RecordWriter() { Discard(); }

void RecordWriter::Begin(const std::string& folder, const std::string& name, uint32_t version) {
  const std::string part = folder + "/" + name + kPartSuffix;
  const bool known = version >= kVersion && version <= kPatchVersion;
  if (fd_ >= 0 || !known || folder.empty() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      folder.find('\0') != std::string::npos)
    throw FileFailure(COMMON_LINE_TAG, kErrFileCreate, kWriteMessage, part, EINVAL);
  // A missing folder is made private, with every missing folder above it:
  // a record holds raw sectors of the disks it covers.
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    for (size_t at = 1; at <= folder.size(); ++at) {
      if (at != folder.size() && folder[at] != '/') continue;
      const std::string prefix = folder.substr(0, at);
      if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        throw FileFailure(COMMON_LINE_TAG, kErrFileCreate, kFolderMessage, prefix, errno);
    }
    if (stat(folder.c_str(), &st) != 0)
      throw FileFailure(COMMON_LINE_TAG, kErrFileCreate, kFolderMessage, folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) throw FileFailure(COMMON_LINE_TAG, kErrFileCreate, kFolderMessage, folder, ENOTDIR);
  const int fd = open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_LARGEFILE, 0600);
  if (fd < 0) throw FileFailure(COMMON_LINE_TAG, kErrFileCreate, kWriteMessage, part, errno);
  // Held while the change runs: a part file nobody holds is one whose
  // change is gone, and only such a one may be cleared away.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    (void)unlink(part.c_str());
    throw FileFailure(COMMON_LINE_TAG, kErrFileCreate, kWriteMessage, part, err);
  }
  fd_ = fd;
  folder_ = folder;
  name_ = name;
  version_ = version;
  dataBytes_ = 0;
  postedBytes_ = 0;
  failed_ = 0;
  try {
    try {
      behind_.reset(new Behind);
      buffer_.clear();
      buffer_.reserve(static_cast<size_t>(kAppendBuffer));
    } catch (const std::bad_alloc&) {
      throw Error::NoMemoryError();
    }
    RequireCryptoLibrary(COMMON_LINE_TAG, kErrNotSupported, "Internal error: SHA-256 failed");
    digest_ = Crypto::MdCtxNew();
    if (digest_ == nullptr || Crypto::DigestInitEx(digest_, Crypto::Sha256(), nullptr) != 1)
      throw Error::NoMemoryError();
    uint8_t start[kStartBytes];
    PutStart(start, version_);
    const int err = WriteAll(fd_, 0, start, sizeof start);
    if (err != 0) throw FileFailure(COMMON_LINE_TAG, kErrFileWrite, kWriteMessage, part, err);
    if (Crypto::DigestUpdate(digest_, start, sizeof start) != 1) throw Error::NoMemoryError();
  } catch (...) {
    Discard();
    throw;
  }
}

std::string RecordWriter::PartPath() const { return folder_ + "/" + name_ + kPartSuffix; }

uint64_t RecordWriter::Append(const void* bytes, uint64_t size) {
  if (fd_ < 0) throw FileFailure(COMMON_LINE_TAG, kErrFileWrite, kWriteMessage, PartPath(), EBADF);
  if (failed_ == 0 && behind_) {
    std::lock_guard<std::mutex> guard(behind_->mutex);
    failed_ = behind_->failed;
  }
  if (failed_ != 0) throw WriteFailure(COMMON_LINE_TAG, PartPath(), failed_);
  const uint64_t offset = dataBytes_;
  if (size > UINT64_MAX - kStartBytes - offset || size > SIZE_MAX)
    throw FileFailure(COMMON_LINE_TAG, kErrFileWrite, kWriteMessage, PartPath(), EFBIG);
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  uint64_t left = size;
  try {
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kAppendBuffer - buffer_.size()));
      buffer_.insert(buffer_.end(), from, from + n);
      from += n;
      left -= n;
      if (buffer_.size() == kAppendBuffer) Post();
    }
  } catch (const std::bad_alloc&) {
    // Part of the bytes may be on their way: the record can no longer be
    // whole.
    failed_ = ENOMEM;
    throw Error::NoMemoryError();
  }
  dataBytes_ += size;
  return offset;
}

void RecordWriter::Post() {
  Behind& b = *behind_;
  std::vector<uint8_t> next;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    if (!b.spare.empty()) {
      next = std::move(b.spare.back());
      b.spare.pop_back();
    }
  }
  if (next.capacity() < kAppendBuffer) next.reserve(static_cast<size_t>(kAppendBuffer));
  Behind::Job job{postedBytes_, std::move(buffer_)};
  buffer_ = std::move(next);
  postedBytes_ += job.bytes.size();
  std::unique_lock<std::mutex> lock(b.mutex);
  if (!b.thread.joinable() && !b.stopping) {
    try {
      const int fd = fd_;
      evp_md_ctx_st* digest = digest_;
      b.thread = std::thread([&b, fd, digest] { b.Run(fd, digest); });
    } catch (const std::system_error&) {
      b.stopping = true;
    }
  }
  if (b.thread.joinable()) {
    b.finished.wait(lock, [&b] { return b.jobs.size() < Behind::kWaiting; });
    b.jobs.push_back(std::move(job));
    b.posted.notify_one();
  } else {
    // No thread (none could be made, or Complete ended it): written here.
    const bool skipped = b.failed != 0;
    lock.unlock();
    const int err = skipped ? 0 : Behind::DigestAndWrite(fd_, digest_, job);
    lock.lock();
    b.Finish(std::move(job), skipped, err);
  }
  if (failed_ == 0) failed_ = b.failed;
}

void RecordWriter::Drain() noexcept {
  if (!behind_) return;
  Behind& b = *behind_;
  std::unique_lock<std::mutex> lock(b.mutex);
  b.finished.wait(lock, [&b] { return b.jobs.empty() && !b.working; });
  if (failed_ == 0) failed_ = b.failed;
}

void RecordWriter::Stop() noexcept {
  if (!behind_) return;
  Behind& b = *behind_;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    b.stopping = true;
  }
  b.posted.notify_all();
  if (b.thread.joinable()) b.thread.join();
  if (failed_ == 0) failed_ = b.failed;
}

void RecordWriter::Read(uint64_t dataOffset, void* bytes, uint64_t size) {
  if (fd_ < 0 || dataOffset > dataBytes_ || size > dataBytes_ - dataOffset || size > SIZE_MAX)
    throw FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, PartPath(), EINVAL);
  Drain();
  uint8_t* to = static_cast<uint8_t*>(bytes);
  std::lock_guard<std::mutex> guard(behind_->mutex);
  const uint64_t written = behind_->writtenBytes;
  if (dataOffset < written && size != 0) {
    const size_t n = static_cast<size_t>(std::min(size, written - dataOffset));
    const int err = ReadAll(fd_, kStartBytes + dataOffset, to, n);
    if (err != 0) throw FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, PartPath(), err);
    to += n;
    dataOffset += n;
    size -= n;
  }
  // Between the file and `buffer_`: the buffers a failed write kept, one
  // after another.
  for (const Behind::Job& job : behind_->unwritten) {
    if (size == 0) break;
    const uint64_t end = job.offset + job.bytes.size();
    if (dataOffset < job.offset || dataOffset >= end) continue;
    const size_t n = static_cast<size_t>(std::min(size, end - dataOffset));
    std::memcpy(to, job.bytes.data() + (dataOffset - job.offset), n);
    to += n;
    dataOffset += n;
    size -= n;
  }
  if (size == 0) return;
  if (dataOffset < postedBytes_)
    throw FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, PartPath(), EIO);
  std::memcpy(to, buffer_.data() + (dataOffset - postedBytes_), static_cast<size_t>(size));
}

std::string RecordWriter::Complete(const Record& record, const std::function<void()>& alongside) {
  const std::string part = PartPath();
  const std::string done = folder_ + "/" + name_ + kRecordSuffix;
  if (fd_ < 0) throw FileFailure(COMMON_LINE_TAG, kErrFileWrite, kWriteMessage, part, EBADF);
  // Every posted buffer digested and in the file (or its failure known).
  Stop();
  std::vector<std::vector<uint8_t>>().swap(behind_->spare);
  // The file lacks bytes an Append took: no record can come of it.
  if (failed_ != 0) {
    const int err = failed_;
    Discard();
    throw WriteFailure(COMMON_LINE_TAG, part, err);
  }
  // Never write what the reader would refuse: a complete record is the
  // only way to the new state after a cut.
  uint32_t fault = record.version == version_ && record.mark == 0 ? CheckRecord(record, dataBytes_) : kVersionMessage;
  if (fault == 0 && record.disks.size() > UINT32_MAX) fault = kCountMessage;
  for (const Disk& disk : record.disks)
    if (fault == 0 &&
        (disk.runs.size() > UINT32_MAX || disk.moves.size() > UINT32_MAX || disk.fills.size() > UINT32_MAX ||
         disk.patches.size() > UINT32_MAX))
      fault = kCountMessage;
  for (const Disk& disk : record.disks)
    for (const Patch& patch : disk.patches)
      if (fault == 0 && patch.changes.size() > UINT32_MAX) fault = kCountMessage;
  if (fault != 0) throw Damaged(COMMON_LINE_TAG, done, fault);
  const std::string header = EncodeHeader(record);
  const uint64_t headerOffset = kStartBytes + dataBytes_;
  uint8_t trailer[kTrailerBytes];
  PutLE64(trailer, headerOffset);
  PutLE64(trailer + 8, header.size());
  // A fresh record's mark: no move done.
  uint8_t slots[kSlotsBytes] = {};
  if (version_ >= kMoveVersion) PutSlot(slots, 1, 0);
  if ((!buffer_.empty() && Crypto::DigestUpdate(digest_, buffer_.data(), buffer_.size()) != 1) ||
      Crypto::DigestUpdate(digest_, header.data(), header.size()) != 1 ||
      Crypto::DigestUpdate(digest_, trailer, 16) != 1)
    throw Error::NoMemoryError();
  unsigned int length = 0;
  if (Crypto::DigestFinalEx(digest_, trailer + 16, &length) != 1 || length != kDigestBytes)
    throw Error::NoMemoryError();
  Crypto::MdCtxFree(digest_);
  digest_ = nullptr;
  const uint64_t slotsBytes = SlotsBytes(version_);
  // What the buffer still holds, then the header block, the slots and the
  // trailer in one write.
  int err = WriteAll(fd_, kStartBytes + postedBytes_, buffer_.data(), buffer_.size());
  std::string tail = header;
  tail.append(reinterpret_cast<const char*>(slots), static_cast<size_t>(slotsBytes));
  tail.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
  if (err == 0) err = WriteAll(fd_, headerOffset, tail.data(), tail.size());
  if (err != 0) {
    Discard();
    throw WriteFailure(COMMON_LINE_TAG, part, err);
  }
  postedBytes_ = dataBytes_;
  std::vector<uint8_t>().swap(buffer_);
  // The bytes and the disks' barriers first, side by side; the complete
  // name only once both hold, then flushed before Complete returns, so
  // before any sector the record covers is written. A record that reads
  // complete after a cut thus follows every write its disks took before
  // it (any flush of the folder's file system, the file's own included,
  // may carry a rename to the drive). A cut before the name holds leaves
  // the part file, which is never replayed, and the old state.
  const int fd = fd_;
  int synced = 0;
  std::thread dataFlusher;
  try {
    dataFlusher = std::thread([fd, &synced] { synced = fdatasync(fd) == 0 ? 0 : errno; });
  } catch (const std::system_error&) {
    synced = fdatasync(fd) == 0 ? 0 : errno;
  }
  try {
    if (alongside) alongside();
  } catch (...) {
    if (dataFlusher.joinable()) dataFlusher.join();
    Discard();
    throw;
  }
  if (dataFlusher.joinable()) dataFlusher.join();
  if (synced != 0) {
    Discard();
    throw WriteFailure(COMMON_LINE_TAG, part, synced);
  }
  if (rename(part.c_str(), done.c_str()) != 0) {
    err = errno;
    Discard();
    throw FileFailure(COMMON_LINE_TAG, kErrFileRename, kWriteMessage, done, err);
  }
  // The caller takes a failure for a failed change and keeps the old
  // state: a record left behind would later carry the disk to the new one.
  err = FlushFolder(folder_);
  if (err != 0) {
    close(fd_);
    fd_ = -1;
    unlink(done.c_str());
    FlushFolder(folder_);
    throw WriteFailure(COMMON_LINE_TAG, done, err);
  }
  close(fd_);
  fd_ = -1;
  return done;
}

void RecordWriter::Discard() noexcept {
  // The thread uses the digest and the file until it ends.
  Stop();
  behind_.reset();
  Crypto::MdCtxFree(digest_);
  digest_ = nullptr;
  std::vector<uint8_t>().swap(buffer_);
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  unlink(PartPath().c_str());
}

Error ReplayDisk(const std::string& path, const Disk& disk, const WriteSectors& write, const FlushSectors& flush,
                 const ReadSectors& read, bool keepMarks, const ZeroSectorRun& zero) {
  try {
    RecordFile file;
    Error opened = file.Open(path, keepMarks && !disk.moves.empty());
    if (opened.Failed()) return opened;
    uint32_t fault = IsSectorSize(disk.sectorSize) ? 0 : kSectorSizeMessage;
    for (const Run& run : disk.runs)
      if (fault == 0) fault = CheckRun(disk, run, file.DataBytes());
    if (fault == 0 && !disk.fills.empty() && file.Version() < kFillVersion) fault = kFillMessage;
    for (const Fill& fill : disk.fills)
      if (fault == 0) fault = CheckFill(disk, fill);
    if (fault == 0 && !disk.patches.empty() && (file.Version() < kPatchVersion || !read)) fault = kPatchMessage;
    for (const Patch& patch : disk.patches)
      if (fault == 0) fault = CheckPatch(disk, patch, file.DataBytes());
    if (fault == 0 && !disk.moves.empty()) {
      Record alone;
      alone.version = file.Version();
      alone.mark = file.Mark();
      alone.operation = kOperations[0];
      alone.disks.push_back(disk);
      alone.disks.back().runs.clear();
      alone.disks.back().fills.clear();
      alone.disks.back().patches.clear();
      fault = CheckRecord(alone, file.DataBytes());
      if (fault == 0 && !read) fault = kMoveMessage;
    }
    if (fault != 0) return Damaged(COMMON_LINE_TAG, path, fault);
    const int fd = file.Fd();
    int err = 0;
    const uint64_t sectorsPerPiece = std::max<uint64_t>(1, kReplayPiece / disk.sectorSize);
    // Left uncleared: a small replay touches a few of its pages only.
    const size_t pieceBytes = static_cast<size_t>(sectorsPerPiece * disk.sectorSize);
    const std::unique_ptr<uint8_t[]> piece(new uint8_t[pieceBytes]);
    // A data area no larger than a piece (a grow's tables, a shrink's
    // counts) is read at once: its runs and patches lie scattered in it,
    // each a read of its own otherwise.
    std::vector<uint8_t> area;
    if (file.DataBytes() <= kReplayPiece && (!disk.runs.empty() || !disk.patches.empty())) {
      area.resize(static_cast<size_t>(file.DataBytes()));
      err = ReadAll(fd, kStartBytes, area.data(), area.size());
      if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
    }
    // The checks above keep every run and patch inside the area.
    const auto readData = [&](uint64_t offset, uint8_t* out, size_t size) {
      // A patch's piece may change no byte (and its buffer hold none).
      if (size == 0) return 0;
      if (area.empty() || offset > area.size() || size > area.size() - offset)
        return ReadAll(fd, kStartBytes + offset, out, size);
      std::memcpy(out, area.data() + offset, size);
      return 0;
    };
    // The moves from the mark on, each batch behind a barrier and then the
    // mark: a cut anywhere redoes at most the batch it cut, whose sources
    // nothing has written yet. Where no run writes a source of the last
    // batch, the runs go with that batch, behind the one last barrier.
    size_t lastBatch = 0;
    for (size_t i = 0; i + 1 < disk.moves.size(); ++i)
      if (disk.moves[i].barrier) lastBatch = i + 1;
    bool runsWithLast = !disk.moves.empty();
    for (size_t i = lastBatch; runsWithLast && i < disk.moves.size(); ++i) {
      const Move& move = disk.moves[i];
      for (const Run& run : disk.runs)
        if (run.first < move.source + move.count && move.source < run.first + run.count) runsWithLast = false;
      for (const Fill& fill : disk.fills)
        if (fill.first < move.source + move.count && move.source < fill.first + fill.count) runsWithLast = false;
      for (const Patch& patch : disk.patches)
        if (patch.first < move.source + move.count && move.source < patch.first + patch.count) runsWithLast = false;
    }
    for (uint64_t at = file.Mark(); at < disk.moves.size(); ++at) {
      const Move& move = disk.moves[static_cast<size_t>(at)];
      // Down the disk the pieces go front to back, up it back to front, so
      // a piece never overwrites what it has yet to read.
      const bool down = move.source > move.target;
      for (uint64_t done = 0; done < move.count;) {
        const uint64_t count = std::min(sectorsPerPiece, move.count - done);
        const uint64_t offset = down ? done : move.count - done - count;
        Error failure = read(move.source + offset, count, piece.get());
        if (failure.Failed()) return failure;
        failure = write(move.target + offset, count, piece.get());
        if (failure.Failed()) return failure;
        done += count;
      }
      if (!move.barrier || (runsWithLast && at + 1 == disk.moves.size())) continue;
      Error flushed = flush();
      if (flushed.Failed()) return flushed;
      if (!keepMarks) continue;
      err = file.AdvanceMark(at + 1);
      if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileWrite, kWriteMessage, path, err);
    }
    // Runs whose bytes follow one another in the file (a change that
    // wrote its sectors in order) are read together, a piece at a time,
    // and written each alone.
    for (size_t i = 0; i < disk.runs.size();) {
      const Run& run = disk.runs[i];
      uint64_t bytes = run.count * disk.sectorSize;
      size_t end = i + 1;
      while (bytes < pieceBytes && end < disk.runs.size()) {
        const Run& next = disk.runs[end];
        if (next.dataOffset != run.dataOffset + bytes || next.count * disk.sectorSize > pieceBytes - bytes) break;
        bytes += next.count * disk.sectorSize;
        ++end;
      }
      if (end > i + 1) {
        err = readData(run.dataOffset, piece.get(), static_cast<size_t>(bytes));
        if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
        uint64_t at = 0;
        for (; i < end; ++i) {
          Error failure = write(disk.runs[i].first, disk.runs[i].count, piece.get() + at);
          if (failure.Failed()) return failure;
          at += disk.runs[i].count * disk.sectorSize;
        }
        continue;
      }
      for (uint64_t done = 0; done < run.count;) {
        const uint64_t count = std::min(sectorsPerPiece, run.count - done);
        const size_t size = static_cast<size_t>(count * disk.sectorSize);
        err = readData(run.dataOffset + done * disk.sectorSize, piece.get(), size);
        if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
        Error failure = write(run.first + done, count, piece.get());
        if (failure.Failed()) return failure;
        done += count;
      }
      ++i;
    }
    for (const Fill& fill : disk.fills) {
      if (fill.byte == 0 && zero) {
        Error failure = zero(fill.first, fill.count);
        if (failure.Failed()) return failure;
        continue;
      }
      std::memset(piece.get(), fill.byte, static_cast<size_t>(std::min(sectorsPerPiece, fill.count) * disk.sectorSize));
      for (uint64_t done = 0; done < fill.count;) {
        const uint64_t count = std::min(sectorsPerPiece, fill.count - done);
        Error failure = write(fill.first + done, count, piece.get());
        if (failure.Failed()) return failure;
        done += count;
      }
    }
    // A patch's sectors a piece at a time: the changes within the piece
    // have their bytes side by side in the file, read at once.
    std::vector<uint8_t> changed;
    for (const Patch& patch : disk.patches) {
      size_t next = 0;
      uint64_t dataAt = patch.dataOffset;
      for (uint64_t done = 0; done < patch.count;) {
        const uint64_t count = std::min(sectorsPerPiece, patch.count - done);
        Error failure = read(patch.first + done, count, piece.get());
        if (failure.Failed()) return failure;
        const uint64_t begin = done * disk.sectorSize;
        const uint64_t end = begin + count * disk.sectorSize;
        size_t last = next;
        uint64_t bytes = 0;
        for (; last < patch.changes.size() && patch.changes[last].offset < end; ++last) {
          const Change& change = patch.changes[last];
          bytes += std::min<uint64_t>(uint64_t{change.offset} + change.length, end) -
                   std::max<uint64_t>(change.offset, begin);
        }
        changed.resize(static_cast<size_t>(bytes));
        err = readData(dataAt, changed.data(), changed.size());
        if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, path, err);
        uint64_t used = 0;
        for (size_t i = next; i < last; ++i) {
          const Change& change = patch.changes[i];
          const uint64_t from = std::max<uint64_t>(change.offset, begin);
          const uint64_t to = std::min<uint64_t>(uint64_t{change.offset} + change.length, end);
          std::memcpy(piece.get() + (from - begin), changed.data() + used, static_cast<size_t>(to - from));
          used += to - from;
        }
        dataAt += bytes;
        // A change that runs on past the piece is taken up again by the next.
        next = last;
        if (last > 0 && uint64_t{patch.changes[last - 1].offset} + patch.changes[last - 1].length > end) --next;
        failure = write(patch.first + done, count, piece.get());
        if (failure.Failed()) return failure;
        done += count;
      }
    }
    return flush();
  } catch (const Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return Error::NoMemoryError();
  }
}

std::vector<Move> PlanMoves(std::vector<std::pair<uint64_t, uint64_t>> targets, int64_t delta,
                            uint64_t batchSectors) {
  std::vector<Move> moves;
  if (delta == 0 || targets.empty()) return moves;
  const uint64_t distance = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
  const uint64_t batch = std::max<uint64_t>(batchSectors, 1);
  const bool down = delta < 0;
  std::sort(targets.begin(), targets.end());
  if (!down) std::reverse(targets.begin(), targets.end());
  const auto source = [delta](uint64_t target) { return target - static_cast<uint64_t>(delta); };
  // The open batch's sources (first -> end) and sectors. In this order a
  // move's source lies beyond every target before it, so the one thing a
  // batch must not do is write a sector one of its own moves reads.
  std::map<uint64_t, uint64_t> reads;
  uint64_t inBatch = 0;
  const auto readsAny = [&reads](uint64_t first, uint64_t count) {
    auto it = reads.lower_bound(first + count);
    if (it == reads.begin()) return false;
    return std::prev(it)->second > first;
  };
  const auto close = [&] {
    if (!moves.empty()) moves.back().barrier = true;
    reads.clear();
    inBatch = 0;
  };
  for (const auto& run : targets) {
    uint64_t first = run.first, count = run.second;
    while (count > 0) {
      // No piece longer than the distance: its target would overlap its
      // own source.
      uint64_t n = std::min({count, distance, batch});
      const uint64_t target = down ? first : first + count - n;
      if (inBatch + n > batch || readsAny(target, n)) close();
      moves.push_back(Move{target, source(target), n, false});
      reads.emplace(source(target), source(target) + n);
      inBatch += n;
      if (down) first += n;
      count -= n;
    }
  }
  close();
  return moves;
}

Error ReplayChangesNothing(const std::string& path, const Disk& disk, const ReadSectors& read, bool& nothing) {
  nothing = true;
  if (!read) return Damaged(COMMON_LINE_TAG, path, kMoveMessage);
  // The replay itself, its writes compared instead of made: no move's
  // source is an earlier move's target and no run lies on a target, so
  // what it reads is what a real replay would read.
  bool differs = false;
  std::vector<uint8_t> there;
  const WriteSectors compare = [&](uint64_t first, uint64_t count, const void* bytes) -> Error {
    const size_t size = static_cast<size_t>(count * disk.sectorSize);
    there.resize(size);
    Error failure = read(first, count, there.data());
    if (failure.Failed()) return failure;
    if (std::memcmp(there.data(), bytes, size) == 0) return Error();
    differs = true;
    // Stops the pass: one difference is enough.
    return Error(COMMON_LINE_TAG, kErrFileCorrupted);
  };
  const Error replayed = ReplayDisk(path, disk, compare, [] { return Error(); }, read, false);
  if (differs) {
    nothing = false;
    return Error();
  }
  if (replayed.Failed()) nothing = false;
  return replayed;
}

namespace {

std::mutex removalsMutex;
std::set<std::string> unflushedFolders;
// Flushes of listed folders running beside the change; each answers 0 or
// its errno.
std::vector<std::pair<std::string, std::future<int>>> listingFlushes;
std::atomic<bool> removalsUnflushed{false};

}  // namespace

Error DropRecord(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return FileFailure(COMMON_LINE_TAG, kErrFileDelete, kRemoveMessage, path, errno);
  std::lock_guard<std::mutex> guard(removalsMutex);
  unflushedFolders.insert(Parent(path));
  removalsUnflushed.store(true, std::memory_order_release);
  return Error();
}

bool RemovalsUnflushed() noexcept { return removalsUnflushed.load(std::memory_order_acquire); }

Error FlushRemovals() {
  std::lock_guard<std::mutex> guard(removalsMutex);
  // A listing's flush that failed is owed again, here.
  for (auto& flush : listingFlushes) {
    const int err = flush.second.get();
    if (err != 0 && err != ENOENT) unflushedFolders.insert(flush.first);
  }
  listingFlushes.clear();
  while (!unflushedFolders.empty()) {
    const std::string folder = *unflushedFolders.begin();
    const int err = FlushFolder(folder);
    // A folder removed since took its records with it.
    if (err != 0 && err != ENOENT) return FileFailure(COMMON_LINE_TAG, kErrFileDelete, kRemoveMessage, folder, err);
    unflushedFolders.erase(unflushedFolders.begin());
  }
  removalsUnflushed.store(false, std::memory_order_release);
  return Error();
}

namespace {

// A removal left unflushed when the process ends would let a cut bring the
// record back over whatever another program writes to the disk next.
struct RemovalsFlushedAtExit {
  RemovalsFlushedAtExit() = default;
  RemovalsFlushedAtExit(const RemovalsFlushedAtExit&) = delete;
  RemovalsFlushedAtExit& operator=(const RemovalsFlushedAtExit&) = delete;
  ~RemovalsFlushedAtExit() {
    if (RemovalsUnflushed()) (void)FlushRemovals();
  }
} removalsFlushedAtExit;

}  // namespace

Error FlushListing(const std::string& folder) {
  const int err = FlushFolder(folder);
  // A folder that does not exist lists nothing that could come back.
  if (err != 0 && err != ENOENT) return FileFailure(COMMON_LINE_TAG, kErrFileRead, kReadMessage, folder, err);
  return Error();
}

void FlushListingBeside(const std::string& folder) {
  std::future<int> flushed;
  try {
    flushed = std::async(std::launch::async, [folder] { return FlushFolder(folder); });
  } catch (const std::exception&) {
    // No thread to spare: the next write flushes it first.
    std::lock_guard<std::mutex> guard(removalsMutex);
    unflushedFolders.insert(folder);
    removalsUnflushed.store(true, std::memory_order_release);
    return;
  }
  std::lock_guard<std::mutex> guard(removalsMutex);
  listingFlushes.emplace_back(folder, std::move(flushed));
  removalsUnflushed.store(true, std::memory_order_release);
}

Error RemoveRecord(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return FileFailure(COMMON_LINE_TAG, kErrFileDelete, kRemoveMessage, path, errno);
  const int err = FlushFolder(Parent(path));
  if (err != 0) return FileFailure(COMMON_LINE_TAG, kErrFileDelete, kRemoveMessage, path, err);
  return Error();
}

std::vector<std::string> ListRecords(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= std::strlen(kRecordSuffix) || !EndsWith(name, kRecordSuffix)) continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(path);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace Resume
}  // namespace Common
