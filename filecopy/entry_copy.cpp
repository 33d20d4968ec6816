/*
 * Copies one directory entry as a stream of chunks: a producer reads the source into a pipe while
 * the consumer, on the calling thread, rebuilds the entry from it. Each side first offers the job
 * to its directory object through a control request and falls back to generic chunk code when that
 * is not supported. Both sides share one CopyContext, so the producer must be finished before the
 * context goes. The entry is made directly under its name, or under a temporary one that is
 * renamed into place or left for PlaceTemporary. A producer error outranks the consumer's, unless
 * it only says the consumer left.
 */
#include "filecopy/entry_copy.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/random.h"
#include "common/thread.h"
#include "filecopy/backup_pipe.h"
#include "filecopy/restore_processors.h"

namespace Fdisk {
namespace Files {

namespace {

// The code may be wrapped in another error, so the reason one level down is checked as well.
bool IsConsumerGone(const Common::Error& e) {
  return e.Code() == kErrConsumerGone || e.Reason().Code() == kErrConsumerGone;
}

// One chunk holding `bytes`.
Common::Error WriteChunk(file_backup_writer& writer, uint8_t kind, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<file_backup_stream> stream(writer.CreateStream(kind));
  if (!stream) {
    Common::Error e = writer.TakeError();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  raw_data* data = stream->CreateRawData(static_cast<uint32_t>(bytes.size()));
  if (data == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
  if (!bytes.empty()) std::memcpy(data->buffer + data->offset, bytes.data(), bytes.size());
  stream->Write(data);
  delete data;
  return stream->TakeError();
}

// A file's bytes are read in pieces this large: each read costs the source
// a call (two where the buffer is not sector-aligned).
constexpr uint32_t kGenericPieceBytes = 1u << 20;

// Sends the file as one data stream in pieces until a read returns 0 bytes; a short read does not
// end it. A file of 2.5 MiB read in full pieces goes out as 1 MiB, 1 MiB and 0.5 MiB, and the
// callback hears 1048576, 2097152 and 2621440.
Common::Error CopyData(ri_file& file, file_backup_writer& writer, backup_callback* callback) {
  std::unique_ptr<file_backup_stream> stream(writer.CreateStream(BackupChunkKind::kData));
  if (!stream) {
    Common::Error e = writer.TakeError();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  auto canceled = [&] { return callback != nullptr && callback->IsCanceled(); };
  uint64_t done = 0;
  if (canceled()) return Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
  for (;;) {
    std::unique_ptr<raw_data> data(stream->CreateRawData(kGenericPieceBytes));
    if (!data) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
    uint32_t n = 0;
    file.Read(data->buffer + data->offset, kGenericPieceBytes, n);
    if (file.HasError()) return file.TakeError();
    if (n == 0) {
      // An empty file still gets one write of length 0, so its data chunk is not left without any
      // write.
      if (done == 0) {
        data->length = 0;
        raw_data* held = data.release();
        stream->Write(held);
        delete held;
      }
      break;
    }
    data->length = n;
    if (canceled()) return Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
    raw_data* held = data.release();
    stream->Write(held);
    delete held;
    if (stream->HasError()) return stream->TakeError();
    done += n;
    if (callback != nullptr) callback->OnProgress(done);
    // Asked again after the progress call, as the callback may have been canceled during it;
    // otherwise another piece would be read first.
    if (canceled()) return Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
  }
  return stream->TakeError();
}

// The fixed part is five little-endian 32-bit fields at offsets 0, 4, 8, 12 and 16: the record's
// own size, the type, the owner, the group and the mode.
std::vector<uint8_t> PosixInfoRecord(i_dir::iterator& at, uint32_t type) {
  std::vector<uint8_t> record(PosixRecord::kHeaderBytes);
  uint32_t size = PosixRecord::kHeaderBytes;
  std::u16string link;
  if (type == EntryKinds::kCharDevice || type == EntryKinds::kBlockDevice) {
    size = PosixRecord::kDeviceBytes;
  } else if (type == EntryKinds::kSymlink) {
    const char16_t* target = at.GetLinkTarget();
    if (target != nullptr) link = target;
    // The length is stored in 16 bits, so a longer target is cut; 0x10000 units would otherwise be
    // stored as 0.
    if (link.size() > 0xFFFFu) link.resize(0xFFFFu);
    size = PosixRecord::LinkBytes(static_cast<uint32_t>(link.size()));
  }
  record.resize(size);
  Common::PutLE32(record.data(), size);
  Common::PutLE32(record.data() + 4, type);
  Common::PutLE32(record.data() + 8, at.GetUid());
  Common::PutLE32(record.data() + 12, at.GetGid());
  Common::PutLE32(record.data() + 16, at.GetMode());
  if (size == PosixRecord::kDeviceBytes) {
    Common::PutLE32(record.data() + 20, at.GetDeviceMajor());
    Common::PutLE32(record.data() + 24, at.GetDeviceMinor());
  } else if (type == EntryKinds::kSymlink) {
    Common::PutLE16(record.data() + 20, static_cast<uint16_t>(link.size()));
    for (size_t i = 0; i < link.size(); ++i) Common::PutLE16(record.data() + 22 + 2 * i, link[i]);
    Common::PutLE16(record.data() + 22 + 2 * link.size(), 0);
  }
  return record;
}

// Only "not supported" leads to the generic chunks. After another error the source may already
// have written part of the stream, and a second attempt would append to it.
Common::Error Produce(i_dir* source, const file_identifier* entry, file_backup_writer* writer,
                      backup_callback* callback, uint32_t flags) {
  if (source == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  if (writer == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  BackupControlRequest request{ControlCode('B', 'K', 'U', 'P'), 0, {writer, callback, flags}, entry};
  source->Control(&request);
  Common::Error e = source->TakeError();
  if (!e.Failed()) return Common::Error();
  if (e.Code() != Common::kErrNotSupported) return e;
  return ProduceGenericChunks(*source, entry, *writer, callback, flags);
}

struct CopyContext;

// Runs the production on a shared worker, on a thread of its own or on the calling thread, and
// hands over its result. `joined_` means that nothing runs any more, which makes Wait repeatable:
// RestoreStep, CopyThroughStream and the destructor may each call it.
class ProducerThread : public ProducerOutcome {
 public:
  explicit ProducerThread(CopyContext& context) : context_(context) {}
  // A shared worker must be done with this copy before its context goes.
  ~ProducerThread() override {
    if (worker_ != nullptr && !joined_) Wait();
  }
  // False when no thread could be made; Result then says why.
  bool Start(ProducerWorker* worker);
  // The whole production on the calling thread, before the consumer reads.
  void RunHere();
  Common::Error Wait() override;
  Common::Error Result() const;

 private:
  static uint32_t Body(void* argument);
  CopyContext& context_;
  std::unique_ptr<Common::Thread> thread_;
  ProducerWorker* worker_ = nullptr;
  bool joined_ = false;
};

// Everything the two sides share during one copy. The member order matters: the reader and writer
// refer to the pipe and so come after it, and the producer comes last so that it is destroyed
// first, while what its thread uses still exists.
struct CopyContext {
  RendezvousPipe pipe;
  FileReaderImpl reader{pipe};
  FileWriterImpl writer{pipe};
  std::unique_ptr<NullBackupCallback> producerCallback;
  i_dir* source = nullptr;
  const file_identifier* entry = nullptr;
  uint32_t producerFlags = 0;
  Common::Error producerResult;
  ProducerThread producer{*this};
};

bool ProducerThread::Start(ProducerWorker* worker) {
  // Run also refuses a worker that is still busy; the copy then gets a thread of its own instead
  // of waiting.
  if (worker != nullptr && worker->Run(&Body, &context_)) {
    worker_ = worker;
    return true;
  }
  thread_.reset(new Common::Thread(&Body, &context_));
  if (!thread_->GetError().Failed()) return true;
  context_.producerResult = thread_->GetError();
  // Nothing was started, so a later Wait must not try to join.
  joined_ = true;
  return false;
}

void ProducerThread::RunHere() {
  Body(&context_);
  joined_ = true;
}

// No exception may leave the thread's body, so each becomes the producer's result. The result is
// stored before the writer is closed, and the close follows failures too, since the consumer needs
// an end to its stream in either case.
uint32_t ProducerThread::Body(void* argument) {
  auto& context = *static_cast<CopyContext*>(argument);
  try {
    context.producerResult = Produce(context.source, context.entry, &context.writer, context.producerCallback.get(),
                                     context.producerFlags);
  } catch (const Common::Error& e) {
    context.producerResult = e;
  } catch (...) {
    context.producerResult = Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  }
  context.writer.Close();
  return 0;
}

Common::Error ProducerThread::Wait() {
  if (!joined_) {
    // A producer still waiting to send is let go first.
    if (context_.reader.IsReady()) context_.reader.Close();
    if (worker_ != nullptr) worker_->Wait();
    if (thread_ && !thread_->GetError().Failed()) thread_->Join();
    joined_ = true;
  }
  return Result();
}

// A producer stopped because the consumer left has not failed by itself; reporting success here
// lets the consumer's own error reach the caller.
Common::Error ProducerThread::Result() const {
  const Common::Error& e = context_.producerResult;
  if (!e.Failed() || IsConsumerGone(e)) return Common::Error();
  return e;
}

// What the consumer made under `name` goes again when its stream was cut
// short; a directory stays.
void RemoveUnlessDirectory(o_dir& target, const char16_t* name) {
  if (auto* reader = dynamic_cast<i_dir*>(&target)) {
    std::unique_ptr<i_dir::iterator> at(reader->GetEntryIterator(name));
    // Drops an error of the lookup so that it is not taken for the result of a later call on the
    // same object.
    reader->TakeError();
    if (!at) return;
    if (EntryKinds::IsDirectory(at->GetFileType())) return;
  }
  target.DeleteFile(name);
  target.TakeError();
}

// Makes the entry from the stream, by the target's own control request or else by the generic
// processor. The target may accept a stream that ended early, so its success counts only after the
// producer has been waited for and reported no failure.
Common::Error RestoreStep(o_dir& target, const char16_t* name, const ConsumerContext& context) {
  RestoreControlRequest request{ControlCode('R', 'S', 'T', 'R'), 0, {context.reader, context.callback, context.flags},
                                name};
  target.Control(&request);
  Common::Error e = target.TakeError();
  if (e.Failed() && e.Code() != Common::kErrNotSupported) return e;
  if (!e.Failed()) {
    Common::Error produced = context.producer != nullptr ? context.producer->Wait() : Common::Error();
    if (produced.Failed()) RemoveUnlessDirectory(target, name);
    return produced;
  }
  RestoreHelpers::CommonRestoreChunkProcessor processor(target, name);
  return processor.Run(context);
}

// The new entry under `temporary` takes the place of `name` (both in the
// same folder of `target`); an entry standing there is moved aside first and
// removed once the new one is in.
Common::Error Place(o_dir* target, const std::u16string& temporary, const char16_t* name, bool& pendingRename) {
  const char16_t* t1 = temporary.c_str();
  target->Rename(t1, name);
  Common::Error e = target->TakeError();
  if (!e.Failed()) return Common::Error();
  // Only an occupied name is worth the further steps; after another error the temporary entry is
  // given up.
  if (e.Code() != Common::kErrFileExists) {
    RemoveUnlessDirectory(*target, t1);
    return e;
  }
  // Keeps the folder part and replaces just the name at the end, so the old entry stays in the
  // same folder: "sub/" plus one temporary name becomes "sub/" plus another.
  const std::u16string t2 = temporary.substr(0, temporary.size() - kTemporaryNameUnits) + MakeTemporaryName();
  target->Rename(name, t2.c_str());
  if (!target->TakeError().Failed()) {
    target->Rename(t1, name);
    Common::Error failed = target->TakeError();
    if (failed.Failed()) {
      // The new entry did not get in, so the old one goes back under its name before the temporary
      // is deleted.
      target->Rename(t2.c_str(), name);
      target->TakeError();
      target->DeleteFile(t1);
      target->TakeError();
      return failed;
    }
    // The new entry is already in place, so errors from here on are dropped; at worst the old one
    // remains under its temporary name. Its attributes are cleared first because one such as
    // read-only can block a delete.
    target->SetFileAttributes(t2.c_str(), 0);
    target->TakeError();
    target->DeleteFile(t2.c_str());
    target->TakeError();
    return Common::Error();
  }
  // The old entry could not be moved, for instance because it is in use. If the target accepts
  // this request, the new entry stays under its temporary name for now, and the caller learns so
  // through `pendingRename`.
  PendingRenameRequest request{ControlCode('P', 'D', 'R', 'N'), 0, t1, name};
  target->Control(&request);
  Common::Error refused = target->TakeError();
  if (!refused.Failed()) {
    pendingRename = true;
    return Common::Error();
  }
  target->DeleteFile(t1);
  target->TakeError();
  return refused;
}

// With `kept` set the entry is left under its temporary name, told there.
Common::Error Consume(o_dir* target, const char16_t* name, const ConsumerContext& context, bool temporaryName,
                      bool& pendingRename, std::u16string* kept) {
  if (target == nullptr || name == nullptr || name[0] == 0)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  if (context.reader == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  if (!temporaryName) return RestoreStep(*target, name, context);
  const std::u16string t1 = MakeTemporaryName();
  Common::Error e = RestoreStep(*target, t1.c_str(), context);
  if (e.Failed()) return e;
  if (kept != nullptr) {
    *kept = t1;
    return Common::Error();
  }
  return Place(target, t1, name, pendingRename);
}

}  // namespace

// Eight random bytes each pick one of 32 characters by their low five bits, then ".TMP" follows:
// 0xEB gives 0xEB & 0x1F = 11, which is 'B'. The result is 8 + 4 = 12 units, and
// kTemporaryNameUnits must agree, since Place cuts that many off.
std::u16string MakeTemporaryName() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  // Names, not secrets: a tree copy makes one a file, and the pool makes
  // them without a system call each.
  uint8_t bytes[8];
  Common::GetIdentifierBytes(bytes, sizeof bytes);
  std::u16string name;
  for (uint8_t b : bytes) name += static_cast<char16_t>(kAlphabet[b & 0x1F]);
  return name + u".TMP";
}

// Writes the chunks in a fixed order: attributes, data, times, POSIX information. The times follow
// the data because writing data changes a file's modification time. Without an `entry` the source
// directory describes itself and no data is read; with kDataOnly the data chunk is all that is
// written.
Common::Error ProduceGenericChunks(i_dir& source, const file_identifier* entry, file_backup_writer& writer,
                                   backup_callback* callback, uint32_t flags) {
  std::unique_ptr<i_dir::iterator> at(entry != nullptr ? source.GetEntryIteratorById(entry) : source.GetSelfIterator());
  if (!at) {
    Common::Error e = source.TakeError();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  const uint32_t type = at->GetFileType();
  std::unique_ptr<ri_file> file;
  if (entry != nullptr && (type == EntryKinds::kRegular || type == PosixRecord::kRegularLike) &&
      (flags & BackupFlags::kNoData) == 0) {
    file.reset(source.OpenFileAt(at.get(), false));
    if (!file) {
      Common::Error e = source.TakeError();
      return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    }
  }
  uint32_t attributes = at->GetAttributes();
  // All bits set means the source has no attributes to give; the directory bit is then derived
  // from the type, and the test before the times chunk relies on it.
  if (attributes == 0xFFFFFFFFu) attributes = EntryKinds::IsDirectory(type) ? 0x10 : 0;
  const bool dataOnly = (flags & BackupFlags::kDataOnly) != 0;
  Common::Error e;
  if (!dataOnly) {
    std::vector<uint8_t> word(4);
    Common::PutLE32(word.data(), attributes);
    e = WriteChunk(writer, BackupChunkKind::kAttributes, word);
    if (e.Failed()) return e;
  }
  if (file) {
    e = CopyData(*file, writer, callback);
    if (e.Failed()) return e;
  }
  if (dataOnly) return Common::Error();
  if ((attributes & 0x10) == 0) {
    const uint64_t modification = at->GetModificationTime();
    const uint64_t creation = at->GetCreationTime();
    // Two zero times count as unknown and give no chunk; if just one is zero, both are written.
    if (modification != 0 || creation != 0) {
      std::vector<uint8_t> times(16);
      Common::PutLE64(times.data(), modification);
      Common::PutLE64(times.data() + 8, creation);
      e = WriteChunk(writer, BackupChunkKind::kTimes, times);
      if (e.Failed()) return e;
    }
  }
  // These types cannot be recreated from attributes and data, so their record goes out even when
  // the source reports no mode.
  const bool always = type == EntryKinds::kCharDevice || type == EntryKinds::kBlockDevice ||
                      type == EntryKinds::kFifo || type == EntryKinds::kSocket || type == EntryKinds::kSymlink;
  if (always || at->GetMode() != 0xFFFFFFFFu) {
    e = WriteChunk(writer, BackupChunkKind::kPosixInfo, PosixInfoRecord(*at, type));
    if (e.Failed()) return e;
  }
  return Common::Error();
}

namespace {

// Sets up the context, starts or runs the producer, consumes on the calling thread, then collects
// both results. An Error thrown by the consumer is caught so that the producer is still waited
// for.
Common::Error CopyThroughStream(i_dir* source, const file_identifier* entry, o_dir* target, const char16_t* name,
                                bool temporaryName, bool& pendingRename, std::u16string* kept,
                                backup_callback* callback, uint32_t consumerFlags, uint32_t producerFlags,
                                ProducerWorker* worker, bool produceFirst) {
  CopyContext context;
  if (callback != nullptr) context.producerCallback.reset(new NullBackupCallback(callback));
  context.source = source;
  context.entry = entry;
  context.producerFlags = producerFlags;
  ConsumerContext consumer;
  consumer.reader = &context.reader;
  consumer.callback = callback;
  consumer.flags = consumerFlags;
  consumer.producer = &context.producer;
  if (produceFirst) {
    // The pipe holds the whole stream, so neither side waits for the other.
    context.pipe.GrowWithoutWaiting();
    context.producer.RunHere();
  } else if (!context.producer.Start(worker)) {
    return context.producer.Result();
  }
  Common::Error consumed;
  try {
    consumed = Consume(target, name, consumer, temporaryName, pendingRename, kept);
  } catch (const Common::Error& e) {
    consumed = e;
  }
  // Joins (releasing a producer that still waits to send) unless done.
  Common::Error produced = context.producer.Wait();
  // Checked first because a consumer's failure may merely follow from a stream the producer cut
  // short.
  if (produced.Failed()) return produced;
  return consumed;
}

}  // namespace

Common::Error CopyEntryThroughBackupStream(i_dir* source, const file_identifier* entry, o_dir* target,
                                           const char16_t* name, bool temporaryName, bool& pendingRename,
                                           backup_callback* callback, uint32_t consumerFlags,
                                           uint32_t producerFlags, ProducerWorker* worker) {
  return CopyThroughStream(source, entry, target, name, temporaryName, pendingRename, nullptr, callback,
                           consumerFlags, producerFlags, worker, false);
}

Common::Error CopyEntryUnderTemporaryName(i_dir* source, const file_identifier* entry, o_dir* target,
                                          const char16_t* name, std::u16string& temporary, backup_callback* callback,
                                          uint32_t consumerFlags, uint32_t producerFlags, ProducerWorker* worker,
                                          bool produceFirst) {
  // Required by the shared signature only: with `temporary` passed as `kept`, Consume returns
  // before Place could set it.
  bool pending = false;
  temporary.clear();
  return CopyThroughStream(source, entry, target, name, true, pending, &temporary, callback, consumerFlags,
                           producerFlags, worker, produceFirst);
}

ProducerWorker::ProducerWorker() = default;

// A running job is finished first; only then is the stop flag set and the thread woken, as Loop
// looks at the flag just after a wake-up.
ProducerWorker::~ProducerWorker() {
  if (!thread_) return;
  Wait();
  stop_ = true;
  start_.Post();
  thread_->Join();
}

// Takes one job at a time, and its caller must call Wait before the next. The thread is made at
// the first job and kept; if that fails, `thread_` stays empty and a later call tries again.
bool ProducerWorker::Run(uint32_t (*body)(void*), void* argument) {
  if (busy_) return false;
  if (!thread_) {
    std::unique_ptr<Common::Thread> made(new Common::Thread(&Loop, this));
    if (made->GetError().Failed()) return false;
    thread_ = std::move(made);
  }
  body_ = body;
  argument_ = argument;
  busy_ = true;
  // Posted last: the thread reads the body and argument as soon as it wakes.
  start_.Post();
  return true;
}

// `busy_` is touched only on the caller's side, so Run and Wait belong to one thread. Each job
// posts `done_` once, and the flag keeps a second Wait from blocking on it.
void ProducerWorker::Wait() {
  if (!busy_) return;
  done_.Wait();
  busy_ = false;
}

uint32_t ProducerWorker::Loop(void* self) {
  auto& worker = *static_cast<ProducerWorker*>(self);
  for (;;) {
    worker.start_.Wait();
    if (worker.stop_) return 0;
    worker.body_(worker.argument_);
    worker.done_.Post();
  }
}

// Finishes what CopyEntryUnderTemporaryName left. A `temporary` shorter than a temporary name is
// refused, since Place subtracts that length from its size; this also stops the empty string left
// by a failed restore.
Common::Error PlaceTemporary(o_dir* target, const std::u16string& temporary, const char16_t* name,
                             bool& pendingRename) {
  if (target == nullptr || name == nullptr || name[0] == 0 || temporary.size() < kTemporaryNameUnits)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRename);
  return Place(target, temporary, name, pendingRename);
}

Common::Error CopyEntryThroughBackupStream(i_dir* source, const file_identifier* entry, o_dir* target,
                                           const char16_t* name, backup_callback* callback, uint32_t consumerFlags,
                                           uint32_t producerFlags) {
  bool pending = false;
  return CopyEntryThroughBackupStream(source, entry, target, name, false, pending, callback, consumerFlags,
                                      producerFlags);
}

}  // namespace Files
}  // namespace Fdisk
