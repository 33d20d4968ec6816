/*
 * Pumps typed pieces between a driver object and the stream engine, in one loop for each
 * direction. Both loops give up the caller's object mutex at the start and take it back through
 * Locked just for calls into the driver object, so slow sinks, sources and progress calls don't
 * block other users of the driver. Errors leave as exceptions, and the destructors restore the
 * lock state on the way out. The order in which the locals are declared is therefore part of the
 * locking.
 */
#include "fsdrivers/framework/backup_loops.h"

#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace {

// Runs `call` with the mutex held, whatever it throws.
template <class F>
auto Locked(Common::Mutex& m, F&& call) -> decltype(call()) {
  Common::MutexGuard guard(m);
  return call();
}

// Lets go of a held mutex for the life of the object.
class Unlocked {
 public:
  explicit Unlocked(Common::Mutex& m) noexcept : m_(m) { m_.Unlock(); }
  // Runs during unwinding too, so the caller's own cleanup finds the mutex held again.
  ~Unlocked() { m_.Lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  Common::Mutex& m_;
};

// Prefers the error the object recorded and uses the fallback code if there is none.
Common::Error ErrorOf(file_object& object, uint32_t fallback) {
  Common::Error e = object.TakeError();
  return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, fallback);
}

}  // namespace

void RunBackupLoop(FileSystemDriver::BackupObject& object, file_backup_writer& sinks,
                   backup_callback* progress, Common::Mutex& objectMutex) {
  Unlocked open(objectMutex);
  // After the unlock so that the last sink goes before the mutex is taken back.
  std::unique_ptr<file_backup_stream> sink;
  uint32_t sinkKind = 0;
  uint64_t total = 0;
  for (;;) {
    uint32_t kind = 0, size = 0, alignment = 0;
    // Copies the description of the next piece under the mutex, as the rest of the round works
    // without it. An alignment of 0 becomes 1, since it is a divisor below.
    Locked(objectMutex, [&] {
      kind = object.kind;
      size = object.size;
      alignment = object.alignment == 0 ? 1 : object.alignment;
    });
    if (kind == 0) break;
    if (progress && progress->IsCanceled()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
    if (!sink || kind != sinkKind) {
      // The old sink is destroyed before its successor is requested, so two never exist at once.
      sink.reset();
      sink.reset(sinks.CreateStream(static_cast<uint8_t>(kind & 0xFF)));
      if (!sink) throw ErrorOf(sinks, Common::kErrFileWrite);
      sinkKind = kind;
    }
    // Keeps the padded size within 32 bits: size 0xFFFFFFFF with alignment 2 would need
    // 0x100000000 bytes and is refused.
    if (static_cast<uint64_t>(size) + alignment - 1 > UINT32_MAX)
      throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    std::unique_ptr<raw_data> buffer(sink->CreateRawData(size + alignment - 1));
    if (!buffer || !buffer->buffer) throw ErrorOf(*sink, Common::kErrNoMemory);
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer->buffer);
    // Skips to the first aligned address; the alignment - 1 spare bytes make room for that. At
    // 0x1003 with alignment 16 the offset is 16 - 3 = 13, giving 0x1010. The outer remainder turns
    // a full 16 into 0 when the address is already aligned.
    buffer->offset = static_cast<uint32_t>((alignment - at % alignment) % alignment);
    buffer->length = size;
    uint32_t n = 0;
    bool stuck = false;
    Locked(objectMutex, [&] {
      n = object.Read(buffer->buffer + buffer->offset);
      stuck = n == 0 && object.kind == kind && object.size == size;
    });
    // Asked again with the same buffer it would answer the same.
    if (stuck) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    // Either the object raised its size, and the next round allocates a larger buffer for the same
    // sink, or its kind is now 0 and the loop ends.
    if (n == 0) continue;
    if (n > size) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    buffer->length = n;
    raw_data* holder = buffer.release();
    sink->Write(holder);
    delete holder;
    if (sink->HasError()) throw sink->TakeError();
    total += n;
    if (progress) progress->OnProgress(total);
  }
}

void RunRestoreLoop(file_backup_reader& source, backup_callback* progress, Common::Mutex& objectMutex,
                    const std::function<FileSystemDriver::RestoreObject*(bool directory)>& create) {
  std::unique_ptr<FileSystemDriver::RestoreObject> restore;
  // The restore object goes under the mutex, the stream without it.
  struct DestroyLocked {
    std::unique_ptr<FileSystemDriver::RestoreObject>& r;
    Common::Mutex& m;
    ~DestroyLocked() { Locked(m, [&] { r.reset(); }); }
  };
  Unlocked open(objectMutex);
  // Declared after `open`, so it is destroyed first and takes the mutex while this thread still
  // has it released.
  DestroyLocked destroy{restore, objectMutex};
  std::vector<uint8_t> buffer(kRestoreBufferBytes);
  std::unique_ptr<ri_file> stream;
  uint8_t kind = 0;
  bool fresh = false;
  uint64_t total = 0;
  for (;;) {
    if (progress && progress->IsCanceled()) throw Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
    if (!stream) {
      stream.reset(source.NextStream(kind));
      if (!stream) {
        // A null stream means failure or the end, so the recorded error is checked before the end
        // is accepted.
        if (source.HasError()) throw source.TakeError();
        if (!restore) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
        break;
      }
      // Marks the first read of a stream, so that one without bytes still reaches Write once.
      fresh = true;
    }
    uint32_t n = 0;
    stream->Read(buffer.data(), kRestoreBufferBytes, n);
    if (stream->HasError()) {
      Common::Error e = stream->TakeError();
      // An end-of-file error without bytes is just the end of the stream; with bytes it is thrown
      // like other errors.
      if (e.Code() != Common::kErrFileEnd || n != 0) throw e;
    }
    if (n > kRestoreBufferBytes) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    if (n == 0 && !fresh) {
      stream.reset();
      continue;
    }
    Locked(objectMutex, [&] {
      if (!restore) {
        // GetLE32 needs four bytes. The check covers just the record that decides between file and
        // directory.
        if (kind == BackupPieceKind::kAttributes && n < 4)
          throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
        // Bytes 30 00 00 00 read as 0x30, which has 0x10 set, so a directory is made. A first
        // record of another kind makes a file.
        const bool directory = kind == BackupPieceKind::kAttributes && (Common::GetLE32(buffer.data()) & 0x10) != 0;
        restore.reset(create(directory));
        if (!restore) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
      }
      (void)restore->Write(kind, buffer.data(), n);
    });
    fresh = false;
    // An empty stream still told the object its kind; it has nothing more.
    if (n == 0) {
      stream.reset();
      continue;
    }
    total += n;
    if (progress) progress->OnProgress(total);
  }
}
