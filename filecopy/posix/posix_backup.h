#pragma once
// The local tree's own answers to the entry copy requests "BKUP" and
// "RSTR", and the file object over one extended attribute's value that
// carries the attributes (of a link itself, never of its target).
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/file.h"

class posix_dir;

// The outcome of a "BKUP" or "RSTR" request to `dir`: the generic chunks
// with the entry's extended attributes and inode flags after them; the
// entry built from them with its attributes (inode flags are not applied).
Common::Error PosixEntryRequest(posix_dir& dir, void* request);

// The kernel's attribute calls on a link itself; a test stands in for
// values the file system would not hold.
struct XAttrCalls {
  ssize_t (*list)(const char* path, char* names, size_t size);
  ssize_t (*get)(const char* path, const char* name, void* value, size_t size);
  int (*set)(const char* path, const char* name, const void* value, size_t size, int flags);
  int (*remove)(const char* path, const char* name);
};
const XAttrCalls& SystemXAttrCalls();

// What one read of a value fetches at the most: a longer value cannot be
// copied.
constexpr uint32_t kXAttrReadSize = 16384;
// The kernel's own bound on a value; a record asking for more is corrupt.
constexpr uint64_t kXAttrValueLimit = 65536;

// The value of the attribute `name` of the entry at `path`; read in one
// call of at most the buffer's size, written whole by each Write.
class XAttrStream : public rio_file {
 public:
  XAttrStream(std::string path, std::string name, const XAttrCalls& calls = SystemXAttrCalls());

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  void Flush() override {}
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override;
  uint64_t SeekEnd(uint64_t offset) override;
  void SetSize(uint64_t size) override;
  void LockShared(uint64_t offset, uint64_t length, bool wait) override;
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
  void Unlock(uint64_t offset, uint64_t length) override;

  // The value's length; -1 when it cannot be read.
  int64_t ValueSize() const noexcept { return size_; }

 private:
  void Unsupported(uint64_t lineTag);

  const XAttrCalls& calls_;
  std::string path_;
  std::string name_;
  uint64_t position_ = 0;
  int64_t size_;
};

// The extended-attribute records of the entry at `path` written to `chunk`
// (u16 name length with its NUL, u64 value length, the name, the value;
// little-endian), in the kernel's list order. An entry whose list cannot
// be read gets none; a value that cannot be read fails the entry.
Common::Error WriteExtendedAttributes(const std::string& path, o_file& chunk,
                                      const XAttrCalls& calls = SystemXAttrCalls());

// Sets the attributes of one restored entry as their records are read.
// Linux drops a file capability when the owner changes, even to the same
// owner, so "security.capability" is held back until Finish, which the
// restore calls after the entry's owner and mode are set.
class XAttrApplier {
 public:
  explicit XAttrApplier(std::string path, const XAttrCalls& calls = SystemXAttrCalls())
      : calls_(calls), path_(std::move(path)) {}
  // Reads records to the end of `chunk`. A value of length 0 sets nothing.
  Common::Error Apply(i_file& chunk);
  // The access and default lists the new entry took from its directory,
  // where the records brought none: the copy keeps the source's lists, not
  // the target's. Before the owner and mode are set.
  Common::Error DropInheritedLists();
  Common::Error Finish();

 private:
  Common::Error Set(const std::string& name, const std::string& value);

  const XAttrCalls& calls_;
  std::string path_;
  bool heldBack_ = false;
  std::string capability_;
  bool accessList_ = false;
  bool defaultList_ = false;
};
