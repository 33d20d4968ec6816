#include "mount/drivetree/drive_handlers.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <scsi/scsi_ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/line_tag.h"
#include "engine/fs/mount_wrappers.h"
#include "fsdrivers/framework/mount_handler.h"
#include "mount/drivetree/removable_probe.h"
#include "mount/linux/kernel_calls.h"

namespace {

constexpr uint64_t kUnknownLastSector = 0xFFFFFFFFFFFFFFFEull;
constexpr uint32_t kMinSectorSize = 512, kMaxSectorSize = 32768;
// One system call moves at most this much.
constexpr uint64_t kLargestTransfer = uint64_t(1) << 30;
// The bounce buffer of a caller's unaligned buffer.
constexpr uint64_t kBounceBytes = uint64_t(1) << 20;
// What a small read reads ahead.
constexpr uint64_t kWindowBytes = uint64_t(4) << 20;
// A read of at least a MiB goes to the device as pieces, several at once,
// a MiB each at most; above the limit one request already keeps the device
// busy.
constexpr uint64_t kLongRead = uint64_t(1) << 20;
constexpr uint64_t kPieceBytes = uint64_t(1) << 20;
constexpr uint64_t kSplitLimit = uint64_t(64) << 20;
constexpr uint64_t kInFlight = 4;
// The most read ahead of a long read that follows the one before it: the
// device reads the next run while the last one is handed out.
constexpr uint64_t kAheadBytes = uint64_t(4) << 20;

void* Arg(unsigned long value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

Common::Error SystemFailure(uint64_t tag, uint32_t code, int err) {
  Common::Error error = Common::FileError(tag, code);
  error.SetSystemReason(err);
  return error;
}

// A buffer of whole sectors whose start is a multiple of the sector size,
// as transfers on a node opened for direct I/O need.
class AlignedSectors {
 public:
  AlignedSectors(uint32_t sectorSize, uint64_t bytes) {
    if (posix_memalign(&data_, sectorSize, bytes) != 0) data_ = nullptr;
    else std::memset(data_, 0, bytes);
  }
  ~AlignedSectors() { std::free(data_); }
  AlignedSectors(const AlignedSectors&) = delete;
  AlignedSectors& operator=(const AlignedSectors&) = delete;
  uint8_t* Get() const noexcept { return static_cast<uint8_t*>(data_); }

 private:
  void* data_ = nullptr;
};

}  // namespace

using Generic = LinuxMountManager::GenericHandler;

// One run to read; its owner keeps it until the pool's `Wait` answered.
struct Generic::ReadJob {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  Pread pread = nullptr;
  int fd = -1;
  uint8_t* buffer = nullptr;
  uint64_t offset = 0, bytes = 0, piece = 0, pieces = 0;
  uint64_t next = 0, finished = 0;
  int error = 0;
};

// A few threads reading the pieces of long runs at once: the run a caller
// waits for, the caller among its readers, and the runs read ahead while
// their caller goes on. Direct transfers get no read-ahead from the
// kernel: one request at a time leaves the device idle between requests,
// several keep it busy.
class Generic::ReadPool {
 public:
  using Pread = ssize_t (*)(int, void*, size_t, off_t);

  using Job = ReadJob;

  explicit ReadPool(unsigned helpers) {
    try {
      for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { Serve(); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~ReadPool() { Stop(); }
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // 0, the errno of the first piece that failed, or -1 when the medium
  // ended before the run did. Pieces after a failure are not read.
  int Read(Pread pread, int fd, uint8_t* buffer, uint64_t offset, uint64_t bytes, uint64_t piece) {
    Job job;
    std::unique_lock<std::mutex> hold(mutex_);
    Post(job, pread, fd, buffer, offset, bytes, piece);
    Work(job, hold);
    done_.wait(hold, [&job] { return job.finished == job.pieces; });
    return job.error;
  }

  // The same read left to the helpers; the caller goes on at once and
  // takes the answer from `Wait`.
  void Begin(Job& job, Pread pread, int fd, uint8_t* buffer, uint64_t offset, uint64_t bytes, uint64_t piece) {
    std::lock_guard<std::mutex> hold(mutex_);
    Post(job, pread, fd, buffer, offset, bytes, piece);
  }
  int Wait(Job& job) {
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [&job] { return job.finished == job.pieces; });
    return job.error;
  }

 private:
  void Post(Job& job, Pread pread, int fd, uint8_t* buffer, uint64_t offset, uint64_t bytes, uint64_t piece) {
    job = Job{pread, fd, buffer, offset, bytes, piece, (bytes + piece - 1) / piece, 0, 0, 0};
    queue_.push_back(&job);
    wake_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void Serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      // A read begun is finished first: its owner waits for it.
      if (!queue_.empty()) Work(*queue_.front(), hold);
      else if (stop_) return;
    }
  }

  // Takes pieces of the job until none is left to take, then leaves it
  // the queue; the lock is let go while one is read.
  void Work(Job& job, std::unique_lock<std::mutex>& hold) {
    while (job.next < job.pieces) {
      const uint64_t index = job.next++;
      if (job.next == job.pieces) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      int failed = 0;
      if (job.error == 0) {
        hold.unlock();
        failed = ReadPiece(job, index);
        hold.lock();
      }
      if (failed != 0 && job.error == 0) job.error = failed;
      // The owner may let the job go once the last piece is counted.
      if (++job.finished == job.pieces) done_.notify_all();
    }
  }

  static int ReadPiece(const Job& job, uint64_t index) {
    const uint64_t at = index * job.piece;
    uint64_t left = std::min(job.piece, job.bytes - at);
    uint8_t* to = job.buffer + at;
    uint64_t offset = job.offset + at;
    while (left != 0) {
      const ssize_t got = job.pread(job.fd, to, static_cast<size_t>(left), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno != 0 ? errno : EIO;
      if (got == 0) return -1;
      to += got;
      offset += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
    }
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  // The jobs with pieces not yet taken, oldest first.
  std::deque<Job*> queue_;
  bool stop_ = false;
};

Generic::GenericHandler(std::string devicePath) : devicePath_(std::move(devicePath)) {
  SetGeometry(kMinSectorSize, kUnknownLastSector, Fdisk::Locus{63, 15, 0});
}

Generic::~GenericHandler() { DropAhead(); }

void Generic::SetDescriptor(int fd) {
  Common::MutexGuard guard(descriptorLock_);
  if (descriptor_ == -1 && fd == -1) return;
  DropWindow();
  descriptorNew_ = true;
  if (descriptor_ != -1) Mount::Kernel().close(descriptor_);
  descriptor_ = fd;
  if (fd == -1) return;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  MediaChanged();
}

void Generic::Close() {
  {
    Common::MutexGuard guard(mountLock_);
    FileSystemMountHandler* fs = fs_;
    fs_ = nullptr;
    if (fs) ReleaseFileSystemHandler(fs);
  }
  Common::MutexGuard guard(descriptorLock_);
  SetDescriptor(-1);
}

void Generic::MarkRemoved() {
  Common::MutexGuard guard(descriptorLock_);
  removed_.store(true, std::memory_order_release);
  SetDescriptor(-1);
}

void Generic::LearnGeometry() {
  int answer = 0;
  uint32_t size = kMinSectorSize;
  if (Mount::Kernel().ioctl(descriptor_, BLKSSZGET, &answer) == 0 && answer >= static_cast<int>(kMinSectorSize) &&
      answer <= static_cast<int>(kMaxSectorSize))
    size = static_cast<uint32_t>(answer);
  uint64_t last = kUnknownLastSector;
  // A node that tells its length keeps the drivers' transfers on the medium.
  const off_t end = lseek(descriptor_, 0, SEEK_END);
  if (end >= static_cast<off_t>(size)) last = static_cast<uint64_t>(end) / size - 1;
  SetGeometry(size, last, maxLocus_);
}

rio_dir* Generic::Held(rio_dir* dir) {
  if (!dir) return nullptr;
  const std::shared_ptr<GenericHandler> self = weak_from_this().lock();
  if (!self) return dir;
  auto guards = std::make_shared<OrvCommon::GuardList>();
  guards->Append(std::make_shared<OrvCommon::GuardingHolder<std::shared_ptr<GenericHandler>>>(self));
  return Fdisk::Mount::WrapObject<rio_dir>(dir, Fdisk::ObjectHandle(), guards);
}

Common::Error Generic::OpenDirectory(const char16_t* path, rio_dir*& out) {
  out = nullptr;
  Common::MutexGuard mount(mountLock_);
  {
    Common::MutexGuard descriptor(descriptorLock_);
    if (IsRemoved()) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotReady);
    if (MediaChanged()) SetDescriptor(-1);
    if (descriptor_ == -1) {
      if (fs_) {
        // Directories or files of the old medium are still open.
        if (fs_->Count() > 1) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
        FileSystemMountHandler* old = fs_;
        fs_ = nullptr;
        ReleaseFileSystemHandler(old);
      }
      openedForWriting_ = false;
      const int fd = Mount::Kernel().open(devicePath_.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECT, 0);
      if (fd < 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrFileOpen, errno);
      SetDescriptor(fd);
      AllowRemoval();
      LearnGeometry();
    }
  }
  if (!fs_) {
    const uint32_t size = GetSectorSize();
    AlignedSectors first(size, size);
    if (!first.Get()) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
    const Common::Error read = IoOp(Fdisk::DiskOp::Read, 0, first.Get(), 1);
    if (read.Failed()) return read;
    FileSystemMountHandler* made = OpenFileSystem(0, GetMaxAbsSector() + 1, first.Get());
    if (!made) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    fs_ = made;
    fs_->AddRef();
  }
  rio_dir* dir = nullptr;
  try {
    dir = fs_->OpenDirectory(path);
  } catch (const Common::Error& error) {
    return error;
  }
  if (!dir) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  out = Held(dir);
  return Common::NoError;
}

Common::Error Generic::Flush() {
  Common::MutexGuard mount(mountLock_);
  if (!fs_) return Common::NoError;
  try {
    fs_->Flush();
  } catch (const Common::Error& error) {
    return error;
  }
  // The drivers' barrier may not have reached the node: this one does.
  return IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
}

uint64_t Generic::PieceOf(uint64_t bytes) {
  const uint32_t size = GetSectorSize();
  if (bytes < kLongRead || bytes > kSplitLimit || poolFailed_) return 0;
  const uint64_t quarter = (bytes / kInFlight + size - 1) / size * size;
  const uint64_t piece = std::min(quarter, kPieceBytes - kPieceBytes % size);
  if (piece == 0 || piece >= bytes) return 0;
  if (!pool_) {
    try {
      // Helpers for the pieces of two runs: the one asked for, its caller
      // among the readers, and the one read ahead.
      pool_.reset(new ReadPool(2 * kInFlight - 1));
    } catch (const std::system_error&) {
      // No threads to be had: one request at a time still reads it all.
      poolFailed_ = true;
      return 0;
    } catch (const std::bad_alloc&) {
      poolFailed_ = true;
      return 0;
    }
  }
  return piece;
}

bool Generic::ReadInPieces(uint64_t offset, uint8_t* buffer, uint64_t bytes, Common::Error& result) {
  const uint64_t piece = PieceOf(bytes);
  if (piece == 0) return false;
  const int failed = pool_->Read(Mount::Kernel().pread, descriptor_, buffer, offset, bytes, piece);
  result = failed == 0 ? Common::NoError : ReadFailure(COMMON_LINE_TAG, failed);
  return true;
}

void Generic::Settle(Ahead& slot) noexcept {
  if (!slot.inFlight) return;
  slot.inFlight = false;
  slot.ready = pool_->Wait(*slot.job) == 0;
}

void Generic::DropAhead() noexcept {
  for (Ahead& slot : ahead_) {
    Settle(slot);
    slot.ready = false;
  }
}

void Generic::BeginAhead(Ahead& slot, uint64_t offset, uint64_t bytes) {
  const uint32_t size = GetSectorSize();
  const uint64_t last = GetMaxAbsSector();
  // Only within a medium of known length: past its end every read fails.
  if (last == kUnknownLastSector || offset % size != 0 || offset / size > last) return;
  bytes = std::min({bytes, kAheadBytes, (last + 1 - offset / size) * size});
  const uint64_t piece = PieceOf(bytes);
  if (piece == 0) return;
  const uint32_t align = std::max<uint32_t>(size, 4096);
  if (!slot.bytes || slot.align != align) {
    slot.bytes.reset();
    void* made = nullptr;
    if (posix_memalign(&made, align, kAheadBytes) != 0) return;
    slot.bytes.reset(static_cast<uint8_t*>(made));
    slot.align = align;
  }
  if (!slot.job) {
    slot.job.reset(new (std::nothrow) ReadJob);
    if (!slot.job) return;
  }
  slot.offset = offset;
  slot.length = bytes;
  slot.inFlight = true;
  pool_->Begin(*slot.job, Mount::Kernel().pread, descriptor_, slot.bytes.get(), offset, bytes, piece);
}

Common::Error Generic::ReadLong(uint64_t offset, uint8_t* buffer, uint64_t bytes) {
  const uint64_t after = offset + bytes;
  const bool follows = offset == longEnd_;
  longEnd_ = after;
  Ahead* here = nullptr;
  bool nextBegun = false;
  for (Ahead& slot : ahead_) {
    const bool held = slot.inFlight || slot.ready;
    if (held && slot.offset == offset && !here) here = &slot;
    else if (held && slot.offset == after && follows) nextBegun = true;
    else {
      // Passed by: not asked for again.
      Settle(slot);
      slot.ready = false;
    }
  }
  // The run after this one goes to the device before this one is waited
  // for, so that one of them is always in flight.
  if ((follows || here) && !nextBegun) {
    for (Ahead& slot : ahead_) {
      if (&slot == here || slot.inFlight || slot.ready) continue;
      BeginAhead(slot, after, bytes);
      break;
    }
  }
  uint64_t served = 0;
  if (here) {
    Settle(*here);
    if (here->ready) {
      served = std::min(bytes, here->length);
      std::memcpy(buffer, here->bytes.get(), served);
    }
    here->ready = false;
  }
  if (served == bytes) return Common::NoError;
  // A failed read ahead is read again here: its reason is given only when
  // its bytes are asked for.
  return Transfer(Fdisk::DiskOp::Read, offset + served, buffer + served, bytes - served);
}

Common::Error Generic::ReadFailure(uint64_t tag, int err) const {
  // The reason names the medium: a file's reader shows the innermost text.
  const std::string text = devicePath_ + ": " + (err > 0 ? std::strerror(err) : "the medium ends before the read does");
  return Common::Error(tag, Common::kErrFileRead, text.c_str());
}

Common::Error Generic::Transfer(Fdisk::DiskOp op, uint64_t offset, uint8_t* buffer, uint64_t bytes) {
  const bool write = op == Fdisk::DiskOp::Write;
  const uint32_t failCode = write ? Common::kErrFileWrite : Common::kErrFileRead;
  Common::Error pieces;
  if (!write && ReadInPieces(offset, buffer, bytes, pieces)) return pieces;
  while (bytes != 0) {
    const size_t step = static_cast<size_t>(bytes < kLargestTransfer ? bytes : kLargestTransfer);
    const ssize_t moved = write ? Mount::Kernel().pwrite(descriptor_, buffer, step, static_cast<off_t>(offset))
                                : Mount::Kernel().pread(descriptor_, buffer, step, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0 && !write) return ReadFailure(COMMON_LINE_TAG, moved < 0 ? errno : -1);
    if (moved <= 0) return moved < 0 ? SystemFailure(COMMON_LINE_TAG, failCode, errno)
                                     : Common::FileError(COMMON_LINE_TAG, failCode);
    buffer += moved;
    offset += static_cast<uint64_t>(moved);
    bytes -= static_cast<uint64_t>(moved);
  }
  return Common::NoError;
}

Common::Error Generic::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  const bool flush = op == Fdisk::DiskOp::Flush;
  if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write && !flush)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  Common::MutexGuard guard(descriptorLock_);
  if (IsRemoved() || descriptor_ == -1) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotReady);
  if (MediaChanged()) {
    SetDescriptor(-1);
    return Common::FileError(COMMON_LINE_TAG, Common::kErrNotReady);
  }
  if (flush) {
    if (Mount::Kernel().fdatasync(descriptor_) != 0 && errno != EINVAL)
      return SystemFailure(COMMON_LINE_TAG, Common::kErrFileWrite, errno);
    return Common::NoError;
  }
  if (op == Fdisk::DiskOp::Write && !openedForWriting_) {
    const int fd = Mount::Kernel().open(devicePath_.c_str(), O_RDWR | O_DIRECT, 0);
    if (fd < 0) return SystemFailure(COMMON_LINE_TAG, Common::kErrReadOnly, errno);
    SetDescriptor(fd);
    openedForWriting_ = true;
  }
  const uint32_t size = GetSectorSize();
  if (count > UINT64_MAX / size || first > static_cast<uint64_t>(INT64_MAX) / size)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileSeek);
  const uint64_t offset = first * size, bytes = count * size;
  if (offset > static_cast<uint64_t>(INT64_MAX) - bytes) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileSeek);
  if (descriptorNew_) {
    descriptorNew_ = false;
    const int flags = fcntl(descriptor_, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK)) fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
  }
  auto* at = static_cast<uint8_t*>(buffer);
  if (op == Fdisk::DiskOp::Write) DropWindow();
  const bool aligned = reinterpret_cast<uintptr_t>(at) % size == 0;
  // A long read into an aligned buffer goes straight there: the window
  // would only add a copy of every byte.
  if (op == Fdisk::DiskOp::Read && bytes < kWindowBytes && GetMaxAbsSector() != kUnknownLastSector &&
      !(aligned && bytes >= kLongRead))
    return ReadThroughWindow(first, at, count);
  if (aligned && op == Fdisk::DiskOp::Read && bytes >= kLongRead) return ReadLong(offset, at, bytes);
  if (aligned) return Transfer(op, offset, at, bytes);
  // Direct transfers need an aligned buffer: the caller's is copied
  // through one, a bounded piece at a time.
  const uint64_t piece = kBounceBytes < bytes ? kBounceBytes - kBounceBytes % size : bytes;
  AlignedSectors bounce(size, piece ? piece : size);
  if (!bounce.Get()) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t step = bytes - done < piece ? bytes - done : piece;
    if (op == Fdisk::DiskOp::Write) std::memcpy(bounce.Get(), at + done, step);
    const Common::Error moved = Transfer(op, offset + done, bounce.Get(), step);
    if (moved.Failed()) return moved;
    if (op == Fdisk::DiskOp::Read) std::memcpy(at + done, bounce.Get(), step);
    done += step;
  }
  return Common::NoError;
}

Common::Error Generic::ReadThroughWindow(uint64_t first, uint8_t* buffer, uint64_t count) {
  const uint32_t size = GetSectorSize();
  Window* hit = nullptr;
  for (Window& w : windows_)
    if (w.count != 0 && first >= w.first && count <= w.count && first - w.first <= w.count - count) hit = &w;
  if (!hit) {
    const uint64_t end = GetMaxAbsSector() + 1;
    if (first >= end || count > end - first) return ReadFailure(COMMON_LINE_TAG, -1);
    // The least recently used window reads the piece from here on.
    hit = &windows_[0];
    for (Window& w : windows_)
      if (w.used < hit->used) hit = &w;
    if (!hit->bytes || hit->sectorSize != size) {
      void* bytes = nullptr;
      if (posix_memalign(&bytes, size, kWindowBytes) != 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
      hit->bytes.reset(static_cast<uint8_t*>(bytes));
      hit->sectorSize = size;
    }
    hit->count = 0;
    const uint64_t ahead = std::min<uint64_t>(kWindowBytes / size, end - first);
    const Common::Error read = Transfer(Fdisk::DiskOp::Read, first * size, hit->bytes.get(), ahead * size);
    if (read.Failed()) return read;
    hit->first = first;
    hit->count = ahead;
  }
  hit->used = ++windowClock_;
  std::memcpy(buffer, hit->bytes.get() + (first - hit->first) * size, count * size);
  return Common::NoError;
}

FileSystemMountHandler* Generic::FullProbe(uint64_t first, uint64_t count, const uint8_t* sector) {
  return OpenFileSystemHandler(this, first, count, 0, sector, nullptr, 0);
}

FileSystemMountHandler* Generic::OpenFileSystem(uint64_t first, uint64_t count, const uint8_t* sector) {
  return FullProbe(first, count, sector);
}

// ---- removable disks ----------------------------------------------------------

namespace {

FileSystemMountHandler* TryRows(std::initializer_list<ProbeRow> rows, Fdisk::SimpleDisk* disk, uint64_t first,
                                uint64_t count, const uint8_t* sector) {
  for (ProbeRow row : rows) {
    FileSystemHandlerFactory factory = ProbeFactory(row);
    if (!factory) continue;
    FileSystemMountHandler* made = nullptr;
    try {
      made = factory(disk, first, count, 0, sector, nullptr, 0);
    } catch (const Common::Error&) {
      made = nullptr;
    }
    if (made) return made;
  }
  return nullptr;
}

}  // namespace

FileSystemMountHandler* LinuxMountManager::RemovableHandler::OpenFileSystem(uint64_t first, uint64_t count,
                                                                           const uint8_t* sector) {
  if (FileSystemMountHandler* whole = TryRows({ProbeRow::kFat, ProbeRow::kNtfs}, this, first, count, sector))
    return whole;
  const uint32_t size = GetSectorSize();
  AlignedSectors buffer(size, size);
  if (!buffer.Get()) return nullptr;
  RemovableProbe::PartitionEntry entry{};
  uint64_t base = 0;
  bool partition = RemovableProbe::FindPartitionEntry(sector, size, false, entry);
  if (!partition) {
    RemovableProbe::PartitionEntry extended{};
    if (RemovableProbe::FindPartitionEntry(sector, size, true, extended)) {
      base = extended.start;
      partition = !IoOp(Fdisk::DiskOp::Read, base, buffer.Get(), 1).Failed() &&
                  RemovableProbe::FindPartitionEntry(buffer.Get(), size, false, entry);
    }
  }
  uint64_t start = 0;
  if (partition) {
    start = base + entry.start;
    partition = !IoOp(Fdisk::DiskOp::Read, start, buffer.Get(), 1).Failed();
  }
  if (partition) {
    if (FileSystemMountHandler* part = TryRows({ProbeRow::kFat, ProbeRow::kNtfs}, this, start, entry.count, buffer.Get()))
      return part;
  }
  if (FileSystemMountHandler* whole = TryRows({ProbeRow::kExt, ProbeRow::kKernelMount}, this, first, count, sector))
    return whole;
  if (partition) return TryRows({ProbeRow::kExt, ProbeRow::kKernelMount}, this, start, entry.count, buffer.Get());
  return nullptr;
}

bool LinuxMountManager::RemovableHandler::MediaChanged() {
  Common::MutexGuard guard(descriptorLock_);
  if (descriptor_ == -1) return true;
  return Mount::Kernel().ioctl(descriptor_, CDROM_MEDIA_CHANGED, Arg(CDSL_CURRENT)) > 0;
}

void LinuxMountManager::RemovableHandler::AllowRemoval() {
  Mount::Kernel().ioctl(descriptor_, SCSI_IOCTL_DOORUNLOCK, nullptr);
}

// ---- floppy drives ----------------------------------------------------------------

FileSystemMountHandler* LinuxMountManager::FloppyHandler::OpenFileSystem(uint64_t first, uint64_t count,
                                                                        const uint8_t* sector) {
  FileSystemMountHandler* made = FullProbe(first, count, sector);
  if (made) ApplyDeclaredGeometry(sector, GetSectorSize());
  return made;
}

void LinuxMountManager::FloppyHandler::ApplyDeclaredGeometry(const uint8_t* sector, size_t size) {
  RemovableProbe::FloppyGeometry declared{};
  if (!RemovableProbe::DeclaredFloppyGeometry(sector, size, declared)) return;
  struct floppy_struct current;
  std::memset(&current, 0, sizeof current);
  if (Mount::Kernel().ioctl(descriptor_, FDGETPRM, &current) != 0) return;
  struct floppy_struct wanted = current;
  wanted.sect = declared.sectors;
  wanted.head = declared.heads;
  wanted.track = declared.tracks;
  wanted.size = declared.size;
  if (std::memcmp(&wanted, &current, sizeof wanted) == 0) return;
  const int fd = Mount::Kernel().open(floppyPath_.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return;
  Mount::Kernel().ioctl(fd, FDSETPRM, &wanted);
  Mount::Kernel().close(fd);
}

bool LinuxMountManager::FloppyHandler::MediaChanged() {
  Common::MutexGuard guard(descriptorLock_);
  struct floppy_drive_struct state;
  std::memset(&state, 0, sizeof state);
  if (descriptor_ == -1 || Mount::Kernel().ioctl(descriptor_, FDPOLLDRVSTAT, &state) != 0) return false;
  return (state.flags & (1ul << FD_DISK_CHANGED_BIT)) != 0;
}
