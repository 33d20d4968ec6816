#include "filecopy/posix/posix_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "filecopy/entry_copy.h"
#include "filecopy/posix/posix_dir.h"
#include "filecopy/posix/posix_error.h"
#include "filecopy/posix/posix_file.h"
#include "filecopy/restore_processors.h"
#include "hostlibs/meskiv/meskiv.h"

namespace {

// The entry's path names the failure; errno rides along.
Common::Error SystemFailure(uint64_t lineTag, uint32_t code, const std::string& path) {
  const int err = errno;
  Common::Error e = PosixPathError(lineTag, code, path.c_str());
  e.SetSystemReason(err);
  return e;
}

const XAttrCalls kSystemCalls = {llistxattr, lgetxattr, lsetxattr, lremovexattr};

constexpr const char* kCapability = "security.capability";
constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";
// u16 name length and u64 value length.
constexpr uint32_t kRecordHeader = 10;

Common::Error Corrupt(uint64_t lineTag, const std::string& path) {
  return PosixPathError(lineTag, Common::kErrFileCorrupted, path.c_str());
}

// Up to `size` bytes, fewer only where the chunk ends: a chunk may hand
// its bytes over in pieces of any size.
Common::Error ReadUpTo(i_file& chunk, void* buffer, uint32_t size, uint32_t& got) {
  got = 0;
  while (got < size) {
    uint32_t n = 0;
    chunk.Read(static_cast<uint8_t*>(buffer) + got, size - got, n);
    if (chunk.HasError()) return chunk.TakeError();
    if (n == 0) break;
    got += n;
  }
  return Common::Error();
}

// Reads exactly `size` bytes; a chunk that ends first is "the end of the
// file".
Common::Error ReadExactly(i_file& chunk, void* buffer, uint32_t size) {
  uint32_t got = 0;
  const Common::Error e = ReadUpTo(chunk, buffer, size, got);
  if (e.Failed()) return e;
  if (got != size) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
  return Common::Error();
}

Common::Error WriteAll(o_file& chunk, const void* bytes, uint32_t size) {
  uint32_t put = 0;
  chunk.Write(bytes, size, put);
  if (chunk.HasError()) return chunk.TakeError();
  if (put != size) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  return Common::Error();
}

}  // namespace

const XAttrCalls& SystemXAttrCalls() { return kSystemCalls; }

XAttrStream::XAttrStream(std::string path, std::string name, const XAttrCalls& calls)
    : calls_(calls),
      path_(std::move(path)),
      name_(std::move(name)),
      size_(calls_.get(path_.c_str(), name_.c_str(), nullptr, 0)) {}

void XAttrStream::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError() || position_ != 0) return;
  const ssize_t n = calls_.get(path_.c_str(), name_.c_str(), buffer, size);
  // A value longer than the buffer cannot be read in one call: ERANGE.
  if (n < 0) return SetError(SystemFailure(COMMON_LINE_TAG, Common::kErrFileRead, path_));
  count = static_cast<uint32_t>(n);
  position_ += count;
}

void XAttrStream::Write(const void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  if (calls_.set(path_.c_str(), name_.c_str(), buffer, size, 0) != 0)
    return SetError(SystemFailure(COMMON_LINE_TAG, Common::kErrNotSupported, path_));
  count = size;
  position_ += size;
}

uint64_t XAttrStream::Tell(int64_t offset) {
  position_ = static_cast<uint64_t>(static_cast<int64_t>(position_) + offset);
  return position_;
}

uint64_t XAttrStream::SeekEnd(uint64_t offset) {
  position_ = static_cast<uint64_t>(size_ < 0 ? 0 : size_) + offset;
  return position_;
}

void XAttrStream::Unsupported(uint64_t lineTag) { SetError(Common::FileError(lineTag, Common::kErrNotSupported)); }
void XAttrStream::SetSize(uint64_t) { Unsupported(COMMON_LINE_TAG); }
void XAttrStream::LockShared(uint64_t, uint64_t, bool) { Unsupported(COMMON_LINE_TAG); }
void XAttrStream::LockExclusive(uint64_t, uint64_t, bool) { Unsupported(COMMON_LINE_TAG); }
void XAttrStream::Unlock(uint64_t, uint64_t) { Unsupported(COMMON_LINE_TAG); }

Common::Error WriteExtendedAttributes(const std::string& path, o_file& chunk, const XAttrCalls& calls) {
  const ssize_t listed = calls.list(path.c_str(), nullptr, 0);
  if (listed <= 0) return Common::Error();
  std::vector<char> names(static_cast<size_t>(listed));
  // A list that changed between the two calls is passed over like one that
  // cannot be read.
  if (calls.list(path.c_str(), names.data(), names.size()) != listed) return Common::Error();
  std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[kXAttrReadSize]);
  if (!value) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), '\0') - names.begin();
    const std::string name(names.data() + at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    XAttrStream stream(path, name, calls);
    if (stream.ValueSize() < 0) {
      errno = ENODATA;
      return SystemFailure(COMMON_LINE_TAG, Common::kErrFileRead, path);
    }
    std::vector<uint8_t> header(kRecordHeader + name.size() + 1);
    Common::PutLE16(header.data(), static_cast<uint16_t>(name.size() + 1));
    Common::PutLE64(header.data() + 2, static_cast<uint64_t>(stream.ValueSize()));
    memcpy(header.data() + kRecordHeader, name.c_str(), name.size() + 1);
    Common::Error e = WriteAll(chunk, header.data(), static_cast<uint32_t>(header.size()));
    if (e.Failed()) return e;
    uint32_t got = 0;
    stream.Read(value.get(), kXAttrReadSize, got);
    if (stream.HasError()) return stream.TakeError();
    // The value changed since its size was taken: the record would lie.
    if (got != static_cast<uint64_t>(stream.ValueSize())) return Corrupt(COMMON_LINE_TAG, path);
    e = WriteAll(chunk, value.get(), got);
    if (e.Failed()) return e;
  }
  return Common::Error();
}

Common::Error XAttrApplier::Set(const std::string& name, const std::string& value) {
  XAttrStream stream(path_, name, calls_);
  uint32_t put = 0;
  stream.Write(value.data(), static_cast<uint32_t>(value.size()), put);
  return stream.TakeError();
}

Common::Error XAttrApplier::Apply(i_file& chunk) {
  for (;;) {
    uint8_t header[kRecordHeader + 1];
    uint32_t got = 0;
    const Common::Error read = ReadUpTo(chunk, header, sizeof header, got);
    if (read.Failed()) return read;
    if (got == 0) return Common::Error();
    if (got < sizeof header) return Corrupt(COMMON_LINE_TAG, path_);
    const uint16_t nameLength = Common::GetLE16(header);
    const uint64_t valueLength = Common::GetLE64(header + 2);
    if (nameLength == 0 || valueLength > kXAttrValueLimit) return Corrupt(COMMON_LINE_TAG, path_);
    std::string name(nameLength, '\0');
    name[0] = static_cast<char>(header[kRecordHeader]);
    if (nameLength > 1) {
      const Common::Error e = ReadExactly(chunk, &name[1], nameLength - 1u);
      if (e.Failed()) return e;
    }
    // The name ends with its NUL and holds no other.
    if (name.back() != '\0' || name.find('\0') != name.size() - 1 || name.size() == 1)
      return Corrupt(COMMON_LINE_TAG, path_);
    name.pop_back();
    std::string value(static_cast<size_t>(valueLength), '\0');
    for (uint64_t done = 0; done < valueLength;) {
      const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(valueLength - done, kXAttrReadSize));
      const Common::Error e = ReadExactly(chunk, &value[static_cast<size_t>(done)], block);
      if (e.Failed()) return e;
      done += block;
    }
    if (name == kAccessList) accessList_ = true;
    if (name == kDefaultList) defaultList_ = true;
    if (valueLength == 0) continue;
    if (name == kCapability) {
      heldBack_ = true;
      capability_ = value;
      continue;
    }
    const Common::Error e = Set(name, value);
    if (e.Failed()) return e;
  }
}

Common::Error XAttrApplier::DropInheritedLists() {
  if ((accessList_ && defaultList_) || !calls_.remove) return Common::Error();
  // One listing tells which lists the entry holds (a new file mostly none);
  // where it cannot be read, each is asked to go.
  std::vector<char> held;
  bool listed = false;
  if (calls_.list) {
    const ssize_t size = calls_.list(path_.c_str(), nullptr, 0);
    if (size == 0) return Common::Error();
    if (size > 0) {
      held.resize(static_cast<size_t>(size));
      const ssize_t got = calls_.list(path_.c_str(), held.data(), held.size());
      listed = got >= 0;
      held.resize(listed ? static_cast<size_t>(got) : 0);
    }
  }
  const auto holds = [&](const char* name) {
    for (size_t at = 0; at < held.size();) {
      const size_t end = std::find(held.begin() + static_cast<std::ptrdiff_t>(at), held.end(), '\0') - held.begin();
      if (std::string(held.data() + at, end - at) == name) return true;
      at = end + 1;
    }
    return false;
  };
  for (const char* name : {kAccessList, kDefaultList}) {
    if ((name == kAccessList ? accessList_ : defaultList_) || (listed && !holds(name))) continue;
    // None there, or none possible here (a link, a file system without
    // lists): nothing to drop.
    if (calls_.remove(path_.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EPERM)
      return SystemFailure(COMMON_LINE_TAG, Common::kErrNotSupported, path_);
  }
  return Common::Error();
}

Common::Error XAttrApplier::Finish() {
  if (!heldBack_) return Common::Error();
  heldBack_ = false;
  return Set(kCapability, capability_);
}

namespace {

using Fdisk::Files::ConsumerContext;
using Fdisk::Files::RestoreHelpers::CommonRestoreChunkProcessor;

// A chunk being written, as a plain output file: each write one block.
class StreamOutput : public o_file {
 public:
  explicit StreamOutput(file_backup_stream& stream) : stream_(stream) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (size == 0) return;
    raw_data* data = stream_.CreateRawData(size);
    if (!data) return SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    memcpy(data->buffer + data->offset, buffer, size);
    stream_.Write(data);
    delete data;
    if (stream_.HasError()) return SetError(stream_.TakeError());
    count = size;
  }

 private:
  file_backup_stream& stream_;
};

Common::Error WriterFailure(file_backup_writer& writer) {
  const Common::Error e = writer.TakeError();
  return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
}

// Only files and directories are asked: opening a FIFO would wait for a
// writer, and opening a device may act on it; a link is never followed.
bool ReadInodeFlags(const std::string& path, uint32_t& flags) {
  flags = 0;
  const int fd = HostOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  int value = 0;
  const bool read = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
                    ioctl(fd, FS_IOC_GETFLAGS, &value) == 0;
  HostClose(fd);
  if (read) flags = static_cast<uint32_t>(value);
  return read;
}

bool Canceled(backup_callback* callback) { return callback && callback->IsCanceled(); }

// One sparse-block record: its header and offset, then `length` bytes of
// the file from `offset`.
Common::Error WriteBlock(int fd, uint64_t offset, uint64_t length, o_file& chunk, backup_callback* callback,
                         uint64_t& done, std::vector<uint8_t>& buffer) {
  uint8_t header[WindowsStreamRecord::kHeaderBytes + 8] = {};
  Common::PutLE32(header, WindowsStreamRecord::kSparseBlock);
  Common::PutLE64(header + 8, length + 8);
  Common::PutLE64(header + WindowsStreamRecord::kHeaderBytes, offset);
  Common::Error e = WriteAll(chunk, header, sizeof header);
  for (uint64_t at = 0; !e.Failed() && at < length;) {
    if (Canceled(callback)) return Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - at, buffer.size()));
    const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(offset + at));
    if (n < 0) return MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead);
    // The file shrank under the copy: the record would promise bytes that
    // are not there.
    if (n == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
    e = WriteAll(chunk, buffer.data(), static_cast<uint32_t>(n));
    at += static_cast<uint64_t>(n);
    done += static_cast<uint64_t>(n);
    if (callback) callback->OnProgress(done);
  }
  return e;
}

// The entry opened for reading when it is a regular file with holes, and
// its size; null when it has none (or cannot be read: the plain data chunk
// then reports why).
std::unique_ptr<posix_file> OpenIfSparse(posix_dir& dir, const file_identifier* entry, uint64_t& size) {
  std::unique_ptr<i_dir::iterator> at(dir.GetEntryIteratorById(entry));
  const bool regular = at && at->GetFileType() == EntryKinds::kRegular;
  at.reset();
  dir.TakeError();
  if (!regular) return nullptr;
  std::unique_ptr<ri_file> file(dir.OpenFileById(entry, false));
  dir.TakeError();
  std::unique_ptr<posix_file> local(dynamic_cast<posix_file*>(file.get()));
  if (!local) return nullptr;
  file.release();
  struct stat st;
  if (fstat(local->Descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  size = static_cast<uint64_t>(st.st_size);
  const off_t hole = lseek(local->Descriptor(), 0, SEEK_HOLE);
  if (hole < 0 || static_cast<uint64_t>(hole) >= size) return nullptr;
  return local;
}

// A file with holes goes as sparse blocks, one per run of data, and an
// empty block at its end, so the restore skips the holes and still reaches
// the full size.
Common::Error WriteSparseData(int fd, uint64_t size, file_backup_writer& writer, backup_callback* callback) {
  std::unique_ptr<file_backup_stream> stream(writer.CreateStream(BackupChunkKind::kWindowsStream));
  if (!stream) return WriterFailure(writer);
  StreamOutput chunk(*stream);
  std::vector<uint8_t> buffer(kBackupPieceBytes);
  uint64_t done = 0;
  for (uint64_t at = 0; at < size;) {
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;
    const off_t end = data < 0 ? data : lseek(fd, data, SEEK_HOLE);
    if (end < 0) return MakePosixError(COMMON_LINE_TAG, Common::kErrFileRead);
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(end), size);
    if (stop <= static_cast<uint64_t>(data)) break;
    const Common::Error e = WriteBlock(fd, static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data), chunk,
                                       callback, done, buffer);
    if (e.Failed()) return e;
    at = stop;
  }
  return WriteBlock(fd, size, 0, chunk, callback, done, buffer);
}

Common::Error BackupPosixEntry(posix_dir& dir, const file_identifier* entry, const BackupEntryRequest& request) {
  if (!request.writer) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  file_backup_writer& writer = *request.writer;
  uint64_t size = 0;
  std::unique_ptr<posix_file> sparse;
  if (entry && !(request.flags & BackupFlags::kNoData)) sparse = OpenIfSparse(dir, entry, size);
  // A sparse file's data comes after the other chunks, as a driver's does.
  Common::Error e = Fdisk::Files::ProduceGenericChunks(
      dir, entry, writer, request.callback, sparse ? request.flags | BackupFlags::kNoData : request.flags);
  if (!e.Failed() && sparse) e = WriteSparseData(sparse->Descriptor(), size, writer, request.callback);
  sparse.reset();
  if (e.Failed() || (request.flags & BackupFlags::kDataOnly)) return e;
  // The kernel is given the entry's own bytes, whatever the codec makes of
  // its name.
  const std::string path = entry ? dir.ChildPathById(entry) : dir.NativePath();
  if (path.empty()) return dir.TakeError();
  {
    std::unique_ptr<file_backup_stream> stream(writer.CreateStream(BackupChunkKind::kExtendedAttributes));
    if (!stream) return WriterFailure(writer);
    StreamOutput chunk(*stream);
    e = WriteExtendedAttributes(path, chunk);
    if (e.Failed()) return e;
  }
  uint32_t flags = 0;
  if (!ReadInodeFlags(path, flags) || flags == 0) return Common::Error();
  std::unique_ptr<file_backup_stream> stream(writer.CreateStream(BackupChunkKind::kInodeFlags));
  if (!stream) {
    writer.TakeError();
    return Common::Error();
  }
  uint8_t word[4];
  Common::PutLE32(word, flags);
  StreamOutput chunk(*stream);
  return WriteAll(chunk, word, sizeof word);
}

// The common restore, with the entry's extended attributes set as their
// chunk arrives and a capability written after the owner and mode. Inode
// flags are not applied: some of them (immutable, append-only) would stop
// the rest of the copy.
class PosixRestoreChunkProcessor : public CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir& dir, const char16_t* name, std::string path)
      : CommonRestoreChunkProcessor(dir, name), path_(std::move(path)) {}

  Common::Error ProcessChunk(uint8_t kind, ri_file*& chunk, const ConsumerContext& context) override {
    // The attributes are this tree's own: the applier reads their chunk (the
    // common restore would read it first and hand each one to the directory),
    // holding the capability back until the owner and mode are set.
    if (kind == BackupChunkKind::kExtendedAttributes && chunk) {
      if (path_.empty()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
      if (!applier_) applier_.reset(new XAttrApplier(path_));
      return applier_->Apply(*chunk);
    }
    const Common::Error e = CommonRestoreChunkProcessor::ProcessChunk(kind, chunk, context);
    // The common restore flushes a file after its data.
    if (kind == BackupChunkKind::kData || kind == BackupChunkKind::kWindowsStream) flushed_ = true;
    return e;
  }

 protected:
  // Most files in one write rather than one for each piece of the stream.
  uint32_t WriteBlockBytes() const override { return 1u << 20; }

  // A file made here takes them through its descriptor rather than by
  // looking its name up twice more; a tree that keeps no owner or mode is
  // passed over, as the directory's calls do.
  bool ApplyOwnerAndMode() override {
    Fdisk::Files::RestoreHelpers::RestoreTarget& target = Target();
    auto* local = dynamic_cast<posix_file*>(target.output());
    if (!local) return CommonRestoreChunkProcessor::ApplyOwnerAndMode();
    if (target.failed()) return false;
    const int fd = local->Descriptor();
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 && SetFailed()) return false;
    if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 && SetFailed()) return false;
    return true;
  }

  bool Finish(const ConsumerContext& context) override {
    Fdisk::Files::RestoreHelpers::RestoreTarget& target = Target();
    // A source that tells an entry's owner and mode tells its lists too:
    // where it sent none, the entry has none.
    if (!applier_ && recordSize >= PosixRecord::kHeaderBytes && !path_.empty())
      applier_.reset(new XAttrApplier(path_));
    if (applier_ && !target.failed() && target.created() != static_cast<int32_t>(EntryKinds::kSymlink)) {
      const Common::Error dropped = applier_->DropInheritedLists();
      if (dropped.Failed()) {
        target.Fail(dropped);
        return false;
      }
    }
    if (!CommonRestoreChunkProcessor::Finish(context)) return false;
    // The directory leaves a link's times alone; the restore keeps them.
    if (target.created() == static_cast<int32_t>(EntryKinds::kSymlink) && (time1 != 0 || time2 != 0)) {
      const uint64_t ms = time1 != 0 ? time1 : time2;
      struct timespec ts[2];
      ts[0].tv_sec = static_cast<time_t>(ms / 1000);
      ts[0].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
      ts[1] = ts[0];
      if (utimensat(AT_FDCWD, path_.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
        target.Fail(SystemFailure(COMMON_LINE_TAG, Common::kErrFileWrite, path_));
        return false;
      }
    }
    if (applier_) {
      const Common::Error e = applier_->Finish();
      if (e.Failed()) {
        target.Fail(e);
        return false;
      }
    }
    // A file that came without data is flushed too: a temporary name is
    // only ever moved over a file that is on stable storage.
    if (target.output() && !flushed_ && (context.flags & BackupFlags::kSyncLater) == 0) {
      target.output()->Flush();
      const Common::Error e = target.output()->TakeError();
      if (e.Failed()) {
        target.Fail(e);
        return false;
      }
    }
    // A file whose flush waits for the batch's barrier starts its write-out
    // now, so that the barrier finds most of the batch on the disk already
    // (a hint: where it fails, the barrier does it all).
    auto* local = dynamic_cast<posix_file*>(target.output());
    if (local && flushed_ && (context.flags & BackupFlags::kSyncLater) != 0)
      sync_file_range(local->Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
  }

 private:
  // The failed call's error on the target unless it only says the tree
  // keeps no such setting; true when it was recorded.
  bool SetFailed() {
    const Common::Error e =
        MakePosixError(COMMON_LINE_TAG, Common::kErrAccessDenied, path_.empty() ? nullptr : path_.c_str());
    if (e.Code() == Common::kErrNotSupported) return false;
    Target().Fail(e);
    return true;
  }

  bool flushed_ = false;
  std::string path_;
  std::unique_ptr<XAttrApplier> applier_;
};

Common::Error RestorePosixEntry(posix_dir& dir, const char16_t* name, const RestoreEntryRequest& request) {
  if (!name || name[0] == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (!request.reader) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  std::string path = dir.ChildPathByName(name);
  dir.TakeError();
  PosixRestoreChunkProcessor processor(dir, name, std::move(path));
  ConsumerContext context;
  context.reader = request.reader;
  context.callback = request.callback;
  context.flags = request.flags;
  return processor.Run(context);
}

}  // namespace

Common::Error PosixEntryRequest(posix_dir& dir, void* request) {
  uint32_t code;
  memcpy(&code, request, sizeof code);
  if (code == ControlCode('B', 'K', 'U', 'P')) {
    const auto* backup = static_cast<const BackupControlRequest*>(request);
    return BackupPosixEntry(dir, backup->entry, backup->backup);
  }
  const auto* restore = static_cast<const RestoreControlRequest*>(request);
  return RestorePosixEntry(dir, restore->name, restore->restore);
}
