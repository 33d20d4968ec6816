#pragma once
// Copies one directory entry (file, directory, link, device node) from any
// file tree into a directory of any other, with everything both can express.
// A second thread asks the source for the entry's chunks ("BKUP", or the
// generic producer) and writes them into a pipe; the calling thread reads
// them and has the target build the entry ("RSTR", or the common restore
// processor). Neither tree knows the other.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "common/thread.h"
#include "filecopy/backup_stream.h"

namespace Fdisk {
namespace Files {

// Hands the producer's thread the caller's cancel and error hooks but no
// progress: only the consuming side reports progress.
class NullBackupCallback : public backup_callback {
 public:
  explicit NullBackupCallback(backup_callback* inner) : inner_(inner) {}
  void OnProgress(uint64_t) override {}
  bool IsCanceled() override { return inner_ != nullptr && inner_->IsCanceled(); }
  int32_t OnError(const Common::Error& error, const char16_t* text) override {
    return inner_ != nullptr ? inner_->OnError(error, text) : 0;
  }

 private:
  backup_callback* inner_;
};

struct EntryCopyOptions {
  bool temporaryName = false;
  uint32_t consumerFlags = 0;
  uint32_t producerFlags = 0;
};

// `entry` null copies the source directory itself. With a temporary name the
// entry is built under a fresh "XXXXXXXX.TMP" name and then moved over an
// existing one; `pendingRename` is set when the target took the rename for
// later ("PDRN"). A failing producer is the result, and what the consumer
// made of its stream is removed (never a directory), the old entry kept.
class ProducerWorker;

Common::Error CopyEntryThroughBackupStream(i_dir* source, const file_identifier* entry, o_dir* target,
                                           const char16_t* name, bool temporaryName, bool& pendingRename,
                                           backup_callback* callback, uint32_t consumerFlags,
                                           uint32_t producerFlags, ProducerWorker* worker = nullptr);
Common::Error CopyEntryThroughBackupStream(i_dir* source, const file_identifier* entry, o_dir* target,
                                           const char16_t* name, backup_callback* callback, uint32_t consumerFlags,
                                           uint32_t producerFlags);

// One thread that runs the producers of many copies, one after another, so
// that a copy of many small files does not start a thread for each. Used
// from one consumer thread; a copy that finds it busy starts its own.
class ProducerWorker {
 public:
  ProducerWorker();
  ~ProducerWorker();
  ProducerWorker(const ProducerWorker&) = delete;
  ProducerWorker& operator=(const ProducerWorker&) = delete;
  // False when busy or when no thread could be made: the caller makes one.
  bool Run(uint32_t (*body)(void*), void* argument);
  // Until the body handed to Run has returned.
  void Wait();

 private:
  static uint32_t Loop(void* self);
  Common::Semaphore start_, done_;
  uint32_t (*body_)(void*) = nullptr;
  void* argument_ = nullptr;
  bool stop_ = false;
  bool busy_ = false;
  std::unique_ptr<Common::Thread> thread_;
};

// The entry is built under a fresh temporary name, told in `temporary` (empty
// when nothing was made), and left there: PlaceTemporary moves it over
// `name` once the caller has put it on stable storage. Several files then
// share one barrier. With `produceFirst` the producer runs to its end on
// the calling thread before the entry is built, its whole stream held in
// memory: for a small entry that saves the hand-over between two threads.
Common::Error CopyEntryUnderTemporaryName(i_dir* source, const file_identifier* entry, o_dir* target,
                                          const char16_t* name, std::u16string& temporary, backup_callback* callback,
                                          uint32_t consumerFlags, uint32_t producerFlags,
                                          ProducerWorker* worker = nullptr, bool produceFirst = false);
// `temporary` and `name` may lead through folders below `target`: the
// entry goes to the folder `temporary` is in.
Common::Error PlaceTemporary(o_dir* target, const std::u16string& temporary, const char16_t* name,
                             bool& pendingRename);

// Eight units of "0123456789ABCDEFGHIJKLMNOPQRSTUV" from random bytes, then
// ".TMP".
constexpr size_t kTemporaryNameUnits = 12;
std::u16string MakeTemporaryName();

// The generic producer: the entry's chunks built from what the source's
// iterator tells, for trees that refuse "BKUP".
Common::Error ProduceGenericChunks(i_dir& source, const file_identifier* entry, file_backup_writer& writer,
                                   backup_callback* callback, uint32_t producerFlags);

}  // namespace Files
}  // namespace Fdisk
