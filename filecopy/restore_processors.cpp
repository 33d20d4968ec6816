/*
 * Rebuilds one entry of a file tree from a stream of typed chunks. Run pulls the chunks in turn
 * and hands each to ProcessChunk, which creates the entry, copies content and sets extended
 * attributes at once, but keeps attributes, times, owner and mode in fields until Finish applies
 * them after the last chunk. RestoreTarget stands between the processors and the directory: it
 * remembers what kind of entry exists by now and holds the error that stops all further steps.
 * When it is destroyed with an error, it deletes what it made, directories excepted. The block
 * copies at the end return their errors, and the caller puts them on the target.
 */
#include "filecopy/restore_processors.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"

namespace Fdisk {
namespace Files {
namespace RestoreHelpers {

namespace {

// Fills `count` bytes unless the chunk ends first; false on a short chunk
// (0x40002 on it) or an error of the chunk.
bool ReadFull(ri_file& chunk, void* buffer, uint32_t count) {
  // A read may deliver less than was asked, so the loop goes on until the count is reached; a read
  // of 0 bytes is the end of the chunk. A count of 0 succeeds without reading.
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = 0;
    chunk.Read(at + done, count - done, n);
    if (chunk.HasError()) return false;
    if (n == 0) break;
    done += n;
  }
  if (done == count) return true;
  chunk.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  return false;
}

bool Canceled(backup_callback* callback) { return callback != nullptr && callback->IsCanceled(); }

Common::Error CanceledError() { return Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled); }

// A block buffer on a 4 KiB boundary: drivers write a whole piece from an
// aligned buffer straight to the device, so every copy writes the same way.
class PieceBuffer {
 public:
  // Sizes below kBackupPieceBytes are raised to it, so a piece of that size fits whatever was
  // asked for.
  explicit PieceBuffer(uint32_t bytes = kBackupPieceBytes)
      : bytes_(new (std::align_val_t(kAlignment)) uint8_t[bytes < kBackupPieceBytes ? kBackupPieceBytes : bytes]) {}
  // Memory from an aligned new must go back through the aligned delete with the same alignment.
  ~PieceBuffer() { operator delete[](bytes_, std::align_val_t(kAlignment)); }
  // A copy would free the same bytes twice.
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  uint8_t* data() noexcept { return bytes_; }

 private:
  static constexpr size_t kAlignment = 4096;
  uint8_t* bytes_;
};

// The longest link target a record can carry, with its length word and NUL.
constexpr uint32_t kLongestRecordTail = 2 + 2 * 0xFFFFu + 2 + 8;

}  // namespace

// ---- the entry being built

RestoreTarget::~RestoreTarget() {
  // The file is closed before it is deleted. A directory stays even after an error, since it may
  // have been there before and hold other entries.
  output_.reset();
  if (created_ != kNothing && created_ != static_cast<int32_t>(EntryKinds::kDirectory) && error_.Failed()) {
    directory_.DeleteFile(name_);
    // The error of the deletion is dropped, so it does not sit on the shared directory and get
    // charged to a later step.
    directory_.TakeError();
  }
}

// Moves the directory's pending error to this target; true means there was none that counts. With
// clearNotSupported, a destination that cannot store a property does not fail the entry.
bool RestoreTarget::TakeDirectoryError(bool clearNotSupported) {
  Common::Error e = directory_.TakeError();
  if (!e.Failed()) return true;
  if (clearNotSupported && e.Code() == Common::kErrNotSupported) return true;
  Fail(e);
  return false;
}

bool RestoreTarget::Corrupt(uint64_t lineTag) {
  Fail(Common::FileError(lineTag, Common::kErrFileCorrupted));
  return false;
}

// Can be called again once the file exists, since several chunk kinds may each ask for it. An
// entry that already exists as another kind means the stream contradicts itself. The other Create
// methods keep the same rule.
bool RestoreTarget::CreateFile() {
  if (failed()) return false;
  if (created_ == static_cast<int32_t>(EntryKinds::kRegular)) return true;
  if (created_ != kNothing) return Corrupt(COMMON_LINE_TAG);
  ro_file* file = directory_.CreateFile(name_, false, nullptr);
  if (file == nullptr) {
    // A null file without an error on the directory must still fail the entry.
    if (TakeDirectoryError(false)) Fail(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
    return false;
  }
  // Both are recorded before the directory's error is looked at: if a file came back together with
  // an error, the destructor closes and deletes it.
  output_.reset(file);
  created_ = static_cast<int32_t>(EntryKinds::kRegular);
  return TakeDirectoryError(false);
}

bool RestoreTarget::CreateDirectory() {
  if (failed()) return false;
  if (created_ == static_cast<int32_t>(EntryKinds::kDirectory)) return true;
  if (created_ != kNothing) return Corrupt(COMMON_LINE_TAG);
  directory_.CreateDirectory(name_, nullptr);
  Common::Error e = directory_.TakeError();
  // An existing directory is not a failure, so a restore can merge into it. The error was taken
  // off the directory already, which leaves the lookup below free to set its own.
  if (e.Code() == Common::kErrFileExists) {
    // Only a directory of that name is merged into; anything else would be
    // written through.
    bool isDirectory = false;
    if (auto* reader = dynamic_cast<i_dir*>(&directory_)) {
      std::unique_ptr<i_dir::iterator> at(reader->GetEntryIterator(name_));
      isDirectory = at && EntryKinds::IsDirectory(at->GetFileType());
      // The reader is the same object as directory_, so an error of the lookup would otherwise
      // surface in a later step. The failure reported is the original one, that the name exists.
      reader->TakeError();
    }
    if (!isDirectory) {
      Fail(e);
      return false;
    }
  } else if (e.Failed()) {
    Fail(e);
    return false;
  }
  created_ = static_cast<int32_t>(EntryKinds::kDirectory);
  return true;
}

// No output is opened for a node, so data chunks that follow are passed over.
bool RestoreTarget::CreateNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) {
  if (failed()) return false;
  if (created_ == static_cast<int32_t>(type)) return true;
  if (created_ != kNothing) return Corrupt(COMMON_LINE_TAG);
  directory_.CreateNode(name_, type, mode, major, minor);
  if (!TakeDirectoryError(false)) return false;
  // Set only after success: if the name was taken by something else, the destructor must not
  // delete that.
  created_ = static_cast<int32_t>(type);
  return true;
}

bool RestoreTarget::CreateSymlink(const char16_t* target) {
  if (failed()) return false;
  if (created_ == static_cast<int32_t>(EntryKinds::kSymlink)) return true;
  if (created_ != kNothing) return Corrupt(COMMON_LINE_TAG);
  directory_.CreateSymlink(name_, target, EntryKinds::kSymlink, 0);
  if (!TakeDirectoryError(false)) return false;
  created_ = static_cast<int32_t>(EntryKinds::kSymlink);
  return true;
}

bool RestoreTarget::SetAttributes(uint32_t attributes) {
  if (failed()) return false;
  directory_.SetFileAttributes(name_, attributes);
  return TakeDirectoryError(true);
}

bool RestoreTarget::SetOwner(uint32_t uid, uint32_t gid) {
  if (failed()) return false;
  directory_.SetOwner(name_, uid, gid);
  return TakeDirectoryError(true);
}

bool RestoreTarget::SetMode(uint32_t mode) {
  if (failed()) return false;
  directory_.SetPermissions(name_, mode);
  return TakeDirectoryError(true);
}

bool RestoreTarget::SetTimes(uint64_t t1, uint64_t t2, uint64_t t3) {
  if (failed()) return false;
  // A missing first time is filled from the second, and a missing third from the result: (0, 500,
  // 0) becomes 500, 500, 500, and (300, 500, 0) becomes 300, 500, 300.
  const uint64_t a = t1 != 0 ? t1 : t2;
  const uint64_t b = t2;
  const uint64_t c = t3 != 0 ? t3 : a;
  // Without an open file, as for directories, nodes and links, the times are set by name through
  // the directory; a regular file gets them through its own open output.
  if (!output_) {
    SetTimesRequest request{ControlCode('S', 'T', 'M', 'E'), 0, name_, a, b, c};
    directory_.Control(&request);
    return TakeDirectoryError(true);
  }
  SetFileTimesRequest request{ControlCode('S', 'F', 'T', 'M'), a, b, c};
  output_->Control(&request);
  Common::Error e = output_->TakeError();
  if (e.Failed()) {
    Fail(e);
    return false;
  }
  return true;
}

bool RestoreTarget::SetExtendedAttribute(const std::string& name, const std::vector<uint8_t>& value) {
  if (failed()) return false;
  // The request holds pointers into the caller's strings and bytes, so they must outlive the
  // Control call. An empty value goes as null with size 0.
  SetExtendedAttributeRequest request{ControlCode('S', 'X', 'A', 'T'), 0, name_, name.c_str(),
                                      value.empty() ? nullptr : value.data(), value.size()};
  directory_.Control(&request);
  return TakeDirectoryError(true);
}

// ---- processors

Common::Error RestoreChunkProcessor::Run(const ConsumerContext& context) {
  RestoreTarget& target = Target();
  if (context.reader == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  for (;;) {
    // Checked in every round because ProcessChunk can return no error although a create step has
    // failed; the target is what knows.
    if (target.failed()) return target.error();
    if (Canceled(context.callback)) {
      target.Fail(CanceledError());
      return target.error();
    }
    uint8_t kind = 0;
    ri_file* chunk = context.reader->NextStream(kind);
    if (chunk == nullptr) {
      // Null means either the end or a failed reader, and only the error tells which.
      Common::Error e = context.reader->TakeError();
      if (e.Failed()) {
        target.Fail(e);
        return e;
      }
      break;
    }
    // The chunk goes by reference so that ProcessChunk can keep it and leave null behind; the
    // delete below then does nothing.
    Common::Error e = ProcessChunk(kind, chunk, context);
    delete chunk;
    if (e.Failed()) {
      target.Fail(e);
      return target.error();
    }
  }
  if (target.failed()) return target.error();
  // A stream that ended early because its producer failed must not become a
  // whole-looking entry.
  if (context.producer != nullptr) {
    Common::Error e = context.producer->Wait();
    if (e.Failed()) {
      target.Fail(e);
      return e;
    }
  }
  // A stream that named no kind and brought no content still yields an empty regular file.
  if (target.created() == RestoreTarget::kNothing && !target.CreateFile()) return target.error();
  if (Finish(context) || !target.failed()) return Common::Error();
  if (context.callback != nullptr) {
    // Only a failure of Finish gets this far, when the content is complete. If the callback
    // answers kBackupGoOn, the error is cleared, which also keeps the destructor from deleting the
    // entry.
    Common::Error question(COMMON_LINE_TAG, kErrSecurityWrite,
                           u"Security error occurred while opening the file for writing.");
    if (context.callback->OnError(question, u"") == kBackupGoOn) {
      target.ReplaceError(Common::Error());
      return Common::Error();
    }
  }
  return target.error();
}

bool CommonRestoreChunkProcessor::Finish(const ConsumerContext&) {
  RestoreTarget& target = Target();
  bool ok = true;
  // All ones mean there are no attributes to set. Likewise two zero times, or a recordSize below
  // the header's, skip their step. The first step that fails ends the sequence.
  if (attributes != 0xFFFFFFFFu) ok = target.SetAttributes(attributes) && ok;
  if (ok && (time1 != 0 || time2 != 0)) ok = target.SetTimes(time1, time2, 0);
  if (ok && recordSize >= PosixRecord::kHeaderBytes) ok = ApplyOwnerAndMode();
  return ok;
}

// The owner comes first because changing it can clear the set-user-ID and set-group-ID bits, which
// the mode then sets again.
bool CommonRestoreChunkProcessor::ApplyOwnerAndMode() { return Target().SetOwner(uid, gid) && Target().SetMode(mode); }

Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t kind, ri_file*& chunk,
                                                         const ConsumerContext& context) {
  RestoreTarget& target = Target();
  // Moves the chunk's error to the target and also returns it, so Run and the destructor see the
  // same failure.
  auto chunkError = [&]() {
    Common::Error e = chunk->TakeError();
    target.Fail(e);
    return e;
  };
  switch (kind) {
    case BackupChunkKind::kAttributes: {
      uint8_t word[4];
      if (!ReadFull(*chunk, word, 4)) return chunkError();
      attributes = Common::GetLE32(word);
      // The result is not looked at here: Run asks the target before it takes the next chunk.
      if (attributes & 0x10) target.CreateDirectory();
      return Common::Error();
    }
    case BackupChunkKind::kWindowsStream:
    case BackupChunkKind::kData: {
      // Data that comes before any word on the kind makes the entry a regular file. If another
      // kind exists already there is no output, and the data is passed over without an error.
      if (target.created() == RestoreTarget::kNothing && !target.CreateFile()) return Common::Error();
      ro_file* out = target.output();
      if (out == nullptr) return Common::Error();
      Common::Error e;
      if (kind == BackupChunkKind::kData) {
        e = CopyBytes(*chunk, *out, std::numeric_limits<uint64_t>::max(), context.callback, WriteBlockBytes());
      } else {
        // `taken` now frees the chunk at the end of this block, and the null keeps Run from
        // deleting it again.
        std::unique_ptr<ri_file> taken(chunk);
        chunk = nullptr;
        e = RestoreWindowsStreamData(*taken, *out, context.callback, WriteBlockBytes());
      }
      target.ReplaceError(e);
      // Unless the flags put it off, the content is flushed here, and a failed flush fails the
      // entry just as a failed write does.
      if (!e.Failed() && (context.flags & BackupFlags::kSyncLater) == 0) {
        out->Flush();
        Common::Error flushed = out->TakeError();
        if (flushed.Failed()) target.ReplaceError(flushed);
      }
      return target.error();
    }
    case BackupChunkKind::kDriverPrivate:
      // The content of such a chunk is not read. It is accepted only once an entry exists; coming
      // first, it fails the restore as not supported.
      if (target.created() == RestoreTarget::kNothing) {
        Common::Error e = Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
        target.Fail(e);
        return e;
      }
      return Common::Error();
    case BackupChunkKind::kTimes: {
      // The time fields stay untouched, so Finish has nothing to apply from this chunk.
      if (context.flags & BackupFlags::kKeepTargetTimes) return Common::Error();
      uint8_t times[16];
      if (!ReadFull(*chunk, times, 16)) return chunkError();
      // Only kept here. Setting the times now would be undone by data written later, which moves
      // the modification time.
      time1 = Common::GetLE64(times);
      time2 = Common::GetLE64(times + 8);
      return Common::Error();
    }
    case BackupChunkKind::kPosixInfo: {
      uint8_t header[PosixRecord::kHeaderBytes];
      if (!ReadFull(*chunk, header, sizeof header)) return chunkError();
      // The size counts the header too, and whatever lies beyond it is the tail. Storing it is
      // also what lets Finish apply owner and mode.
      recordSize = Common::GetLE32(header);
      entryType = Common::GetLE32(header + 4);
      uid = Common::GetLE32(header + 8);
      gid = Common::GetLE32(header + 12);
      mode = Common::GetLE32(header + 16);
      std::vector<uint8_t> tail;
      if (recordSize > PosixRecord::kHeaderBytes) {
        const uint32_t rest = recordSize - PosixRecord::kHeaderBytes;
        // The size comes from the stream, so it is held to the longest valid tail, 2 + 131070 + 2
        // + 8 = 131082 bytes, before memory is set aside for it.
        if (rest > kLongestRecordTail) return target.Fail(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted)), target.error();
        tail.resize(rest);
        if (!ReadFull(*chunk, tail.data(), rest)) return chunkError();
      }
      switch (entryType) {
        case EntryKinds::kRegular:
        case PosixRecord::kRegularLike:
          target.CreateFile();
          break;
        case EntryKinds::kCharDevice:
        case EntryKinds::kBlockDevice:
          // The tail of a device starts with two 32-bit words, major and then minor.
          if (tail.size() < 8) {
            target.Fail(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted));
            break;
          }
          target.CreateNode(entryType, mode, Common::GetLE32(tail.data()), Common::GetLE32(tail.data() + 4));
          break;
        case EntryKinds::kFifo:
        case EntryKinds::kSocket:
          target.CreateNode(entryType, mode, 0, 0);
          break;
        case EntryKinds::kSymlink: {
          const uint32_t units = tail.size() >= 2 ? Common::GetLE16(tail.data()) : 0;
          // The tail is a 16-bit count and then that many 16-bit units: 3 units need 2 + 6 = 8
          // bytes, so a tail of 7 is corrupt. Bytes after the units are ignored.
          if (tail.size() < 2 || tail.size() < 2 + 2 * static_cast<size_t>(units)) {
            target.Fail(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted));
            break;
          }
          std::u16string link(units, u'\0');
          for (uint32_t i = 0; i < units; ++i) link[i] = static_cast<char16_t>(Common::GetLE16(tail.data() + 2 + 2 * i));
          // A NUL would cut the target short.
          if (link.find(u'\0') != std::u16string::npos) {
            target.Fail(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted));
            break;
          }
          target.CreateSymlink(link.c_str());
          break;
        }
        case EntryKinds::kDirectory:
          target.CreateDirectory();
          break;
        default:
          // An unknown type becomes a regular file, unless an earlier chunk has settled the kind.
          if (target.created() == RestoreTarget::kNothing) target.CreateFile();
          break;
      }
      // Carries the outcome of the Create calls above, whose own results are not looked at.
      return target.error();
    }
    case BackupChunkKind::kExtendedAttributes:
      return ExtendedAttributes(*chunk, context);
    default:
      // Chunks of an unknown kind are skipped.
      return Common::Error();
  }
}

bool CommonRestoreChunkProcessor::ApplyExtendedAttribute(const std::string& name, const std::vector<uint8_t>& value,
                                                         const ConsumerContext&) {
  return Target().SetExtendedAttribute(name, value);
}

Common::Error CommonRestoreChunkProcessor::ExtendedAttributes(ri_file& chunk, const ConsumerContext& context) {
  RestoreTarget& target = Target();
  // Attributes need an entry to sit on, so one is created if they come first. Its failure stays on
  // the target, where Run finds it.
  if (target.created() == RestoreTarget::kNothing && !target.CreateFile()) return Common::Error();
  auto chunkError = [&]() {
    Common::Error e = chunk.TakeError();
    target.Fail(e);
    return e;
  };
  auto corrupt = [&]() {
    Common::Error e = Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    target.Fail(e);
    return e;
  };
  for (;;) {
    if (Canceled(context.callback)) {
      target.Fail(CanceledError());
      return target.error();
    }
    // u16 name length (with the NUL), u64 value length; no byte at all ends
    // the chunk.
    uint8_t header[10];
    uint32_t got = 0;
    // ReadFull is not used here because it reports an empty rest as an error, while no bytes at
    // this point are the regular end of the list.
    while (got < sizeof header) {
      uint32_t n = 0;
      chunk.Read(header + got, static_cast<uint32_t>(sizeof header) - got, n);
      if (chunk.HasError()) return chunkError();
      if (n == 0) break;
      got += n;
    }
    if (got == 0) return Common::Error();
    if (got < sizeof header) {
      chunk.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return chunkError();
    }
    const uint32_t nameBytes = Common::GetLE16(header);
    const uint64_t valueBytes = Common::GetLE64(header + 2);
    // Checked before anything is allocated. The name length includes the NUL, so "user.a" has 7,
    // and anything below 2 would be an empty name.
    if (nameBytes < 2 || nameBytes > kMaxAttributeName || valueBytes > kMaxAttributeValue) return corrupt();
    std::string name(nameBytes, '\0');
    if (!ReadFull(chunk, &name[0], nameBytes)) return chunkError();
    // One NUL, at the end.
    if (name.find('\0') != nameBytes - 1) return corrupt();
    // The NUL has done its part as a check and does not belong to the name.
    name.pop_back();
    std::vector<uint8_t> value(static_cast<size_t>(valueBytes));
    if (valueBytes != 0 && !ReadFull(chunk, value.data(), static_cast<uint32_t>(valueBytes))) return chunkError();
    if (!ApplyExtendedAttribute(name, value, context)) return target.error();
  }
}

// ---- block copies

Common::Error CopyBytes(i_file& input, o_file& output, uint64_t limit, backup_callback* callback,
                        uint32_t blockBytes) {
  blockBytes = std::max(blockBytes, kBackupPieceBytes);
  PieceBuffer buffer(blockBytes);
  uint64_t done = 0;
  while (done < limit) {
    if (Canceled(callback)) return CanceledError();
    // The last request is cut to what the limit leaves: with blocks of 1000 bytes and a limit of
    // 2500, the requests are 1000, 1000 and 500. Input that ends before the limit is no error.
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(limit - done, blockBytes));
    uint32_t n = 0;
    input.Read(buffer.data(), ask, n);
    if (input.HasError()) return input.TakeError();
    if (n == 0) break;
    // Asked again after the read, which may have waited long, so nothing more is written once the
    // user has canceled.
    if (Canceled(callback)) return CanceledError();
    WriteAll(output, buffer.data(), n);
    if (output.HasError()) return output.TakeError();
    done += n;
    if (callback != nullptr) callback->OnProgress(done);
  }
  return Common::Error();
}

void WriteAll(o_file& output, const void* bytes, uint32_t count) {
  uint32_t written = 0;
  output.Write(bytes, count, written);
  // An output such as posix_file stops short without an error when the disk is full. This turns
  // the short count into one, so that a cut file does not pass for whole.
  if (!output.HasError() && written < count) output.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
}

Common::Error RestoreWindowsStreamData(ri_file& chunk, ro_file& output, backup_callback* callback,
                                       uint32_t blockBytes) {
  blockBytes = std::max(blockBytes, kBackupPieceBytes);
  PieceBuffer buffer(blockBytes);
  // `end` is where the last block ends, `position` is where the output stands. They part when a
  // block has no bytes, and that gap is settled after the loop.
  uint64_t end = 0;
  uint64_t position = 0;
  for (;;) {
    uint8_t header[WindowsStreamRecord::kHeaderBytes];
    uint32_t got = 0;
    while (got < sizeof header) {
      uint32_t n = 0;
      chunk.Read(header + got, static_cast<uint32_t>(sizeof header) - got, n);
      if (chunk.HasError()) return chunk.TakeError();
      if (n == 0) break;
      got += n;
    }
    // No byte at all where a header could start is the regular end; a header cut in the middle is
    // an error.
    if (got == 0) break;
    if (got < sizeof header) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
    const uint32_t id = Common::GetLE32(header);
    const uint64_t size = Common::GetLE64(header + 8);
    const uint32_t nameBytes = Common::GetLE32(header + 16);
    uint64_t offset = 0;
    uint64_t length = 0;
    if (id == WindowsStreamRecord::kData && nameBytes == 0) {
      length = size;
    } else if (id == WindowsStreamRecord::kSparseBlock && nameBytes == 0) {
      // The first 8 bytes of a sparse block's body are its offset in the file, and they count in
      // the size: a size of 4104 carries 4096 bytes of data.
      if (size < 8) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
      uint8_t at[8];
      if (!ReadFull(chunk, at, 8)) return chunk.TakeError();
      offset = Common::GetLE64(at);
      length = size - 8;
    } else {
      // Named streams, security and the rest are the driver's business.
      uint64_t skip = static_cast<uint64_t>(nameBytes) + size;
      // The body is read and dropped, so that the next read starts on a header. Pieces of at most
      // kBackupPieceBytes fit the buffer and leave room for a cancel in between.
      while (skip != 0) {
        if (Canceled(callback)) return CanceledError();
        const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(skip, kBackupPieceBytes));
        if (!ReadFull(chunk, buffer.data(), ask)) return chunk.TakeError();
        skip -= ask;
      }
      continue;
    }
    // Blocks come in ascending order without overlap and end inside 2^64.
    if ((length >> 63) != 0 || offset < end || offset > std::numeric_limits<uint64_t>::max() - length)
      return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    end = offset + length;
    // An empty block moves only `end`; this is how a file that finishes in a hole tells its size.
    if (length == 0) continue;
    // Seeking over the gap leaves a hole instead of writing zeros. After 4096 bytes at 0, a block
    // at 65536 skips the bytes from 4096 to 65535.
    if (offset > position) {
      output.Seek(offset);
      if (output.HasError()) return output.TakeError();
      position = offset;
    }
    uint64_t done = 0;
    while (done < length) {
      if (Canceled(callback)) return CanceledError();
      const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(length - done, blockBytes));
      if (!ReadFull(chunk, buffer.data(), ask)) return chunk.TakeError();
      if (Canceled(callback)) return CanceledError();
      WriteAll(output, buffer.data(), ask);
      if (output.HasError()) return output.TakeError();
      done += ask;
      if (callback != nullptr) callback->OnProgress(done);
    }
    position = end;
  }
  // The file ends in a hole, and a seek alone does not lengthen it, so its last byte is written as
  // zero. With data up to 4096 and an empty block at 1048576, the byte at 1048575 gives a size of
  // 1048576.
  if (end > position) {
    output.Seek(end - 1);
    if (output.HasError()) return output.TakeError();
    const uint8_t zero = 0;
    WriteAll(output, &zero, 1);
    if (output.HasError()) return output.TakeError();
  }
  return Common::Error();
}

}  // namespace RestoreHelpers
}  // namespace Files
}  // namespace Fdisk
