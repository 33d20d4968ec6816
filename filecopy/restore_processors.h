#pragma once
// Building one entry in a target directory from a chunk stream, for targets
// that do not take "RSTR" themselves. The entry is created as soon as a
// chunk tells what it is; attributes, times, owner and mode are applied only
// after the last chunk, so nothing written later disturbs them. A partly
// built entry that is not a directory is removed when the processor goes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "filecopy/backup_stream.h"

namespace Fdisk {
namespace Files {

// Waits for the producer of the stream and answers its failure (no error
// when it succeeded, or only found the consumer gone). The consumer asks
// before anything makes the new entry look whole.
class ProducerOutcome {
 public:
  virtual ~ProducerOutcome() = default;
  virtual Common::Error Wait() = 0;
};

struct ConsumerContext {
  file_backup_reader* reader = nullptr;
  backup_callback* callback = nullptr;  // or null
  uint32_t flags = 0;                   // BackupFlags, consumer side
  ProducerOutcome* producer = nullptr;  // or null: the stream is all there is
};

// The longest name (with its NUL) and value of an extended attribute that
// a restore takes; longer ones are corrupt input.
constexpr uint32_t kMaxAttributeName = 256;
constexpr uint64_t kMaxAttributeValue = 65536;

// The error 0x40023 handed to the callback when the last settings failed.
constexpr uint32_t kErrSecurityWrite = 0x40023;

namespace RestoreHelpers {

// The entry being built.
class RestoreTarget {
 public:
  static constexpr int32_t kNothing = -1;

  RestoreTarget(o_dir& directory, const char16_t* name) : directory_(directory), name_(name) {}
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  bool CreateFile();
  bool CreateDirectory();
  bool CreateNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor);
  bool CreateSymlink(const char16_t* target);
  bool SetAttributes(uint32_t attributes);
  bool SetOwner(uint32_t uid, uint32_t gid);
  bool SetMode(uint32_t mode);
  bool SetTimes(uint64_t t1, uint64_t t2, uint64_t t3);
  // "SXAT" to the directory; a tree that keeps no such attribute (0x4000E)
  // counts as success.
  bool SetExtendedAttribute(const std::string& name, const std::vector<uint8_t>& value);

  int32_t created() const noexcept { return created_; }
  ro_file* output() const noexcept { return output_.get(); }
  o_dir& directory() const noexcept { return directory_; }
  const char16_t* name() const noexcept { return name_; }
  const Common::Error& error() const noexcept { return error_; }
  bool failed() const noexcept { return error_.Failed(); }
  void Fail(const Common::Error& e) noexcept {
    if (!error_.Failed()) error_ = e;
  }
  void ReplaceError(const Common::Error& e) noexcept { error_ = e; }

 private:
  bool TakeDirectoryError(bool clearNotSupported);
  bool Corrupt(uint64_t lineTag);

  int32_t created_ = kNothing;
  o_dir& directory_;
  const char16_t* name_;
  std::unique_ptr<ro_file> output_;
  Common::Error error_;
};

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor() = default;
  // Applies one chunk; may take it over by setting `chunk` to null.
  virtual Common::Error ProcessChunk(uint8_t kind, ri_file*& chunk, const ConsumerContext& context) = 0;
  // Reads every chunk of the context's reader and builds the entry.
  virtual Common::Error Run(const ConsumerContext& context);

 protected:
  virtual RestoreTarget& Target() = 0;
  // The settings after the last chunk; false with the target's error.
  virtual bool Finish(const ConsumerContext& context) = 0;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(o_dir& directory, const char16_t* name) : target_(directory, name) {}
  Common::Error ProcessChunk(uint8_t kind, ri_file*& chunk, const ConsumerContext& context) override;

  // What the chunks said, for processors built on this one.
  uint64_t time1 = 0;
  uint64_t time2 = 0;
  uint32_t attributes = 0xFFFFFFFFu;
  uint32_t recordSize = 0;
  uint32_t entryType = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;

 protected:
  RestoreTarget& Target() override { return target_; }
  bool Finish(const ConsumerContext& context) override;
  // One record of an extended-attribute chunk, on an entry already made.
  // The base hands it to the target directory; a tree that sets them by
  // other means overrides it. False with the target's error.
  virtual bool ApplyExtendedAttribute(const std::string& name, const std::vector<uint8_t>& value,
                                      const ConsumerContext& context);
  // The most a data chunk's bytes go to the file being made in one write:
  // most files in one, as each write costs the tree a call to its device.
  virtual uint32_t WriteBlockBytes() const { return 1u << 20; }
  // The owner, then the mode, of the entry made; false with the target's
  // error.
  virtual bool ApplyOwnerAndMode();

 private:
  Common::Error ExtendedAttributes(ri_file& chunk, const ConsumerContext& context);

  RestoreTarget target_;
};

// The block copy of every consumer: at most `limit` bytes in blocks of at
// most `blockBytes`, asking for cancel around every read and reporting
// progress.
Common::Error CopyBytes(i_file& input, o_file& output, uint64_t limit, backup_callback* callback,
                        uint32_t blockBytes = kBackupPieceBytes);
// One write; a short one is "disk full".
void WriteAll(o_file& output, const void* bytes, uint32_t count);
// The unnamed data and sparse blocks of a Windows backup-stream chunk; every
// other record is passed over.
// Data goes in writes of at most `blockBytes`.
Common::Error RestoreWindowsStreamData(ri_file& chunk, ro_file& output, backup_callback* callback,
                                       uint32_t blockBytes = kBackupPieceBytes);

}  // namespace RestoreHelpers
}  // namespace Files
}  // namespace Fdisk
