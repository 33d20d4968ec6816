// The local tree's restore of extended-attribute records over fuzzed chunk
// bytes, into a file of a folder of its own. Invariants: the chunk is read
// only through its bounds, the outcome is success or one of the codes a
// restore reports, nothing appears in the folder but the entry, and no
// record makes the run slow (values are bounded before any allocation).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file.h"
#include "filecopy/posix/posix_backup.h"

namespace {

class FuzzChunk : public i_file {
 public:
  FuzzChunk(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<size_t>(size, size_ - at_));
    memcpy(buffer, data_ + at_, count);
    at_ += count;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string Folder() {
  static std::string folder = [] {
    char name[] = "/tmp/fuzz-posix-restore-XXXXXX";
    const char* made = mkdtemp(name);
    if (!made) abort();
    return std::string(made);
  }();
  return folder;
}

size_t CountEntries(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) abort();
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string entry = Folder() + "/entry";
  unlink(entry.c_str());
  const int fd = open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  close(fd);
  FuzzChunk chunk(data, size);
  XAttrApplier applier(entry);
  Common::Error e = applier.Apply(chunk);
  if (!e.Failed()) e = applier.Finish();
  switch (e.Code()) {
    case 0:
    case Common::kErrFileCorrupted:
    case Common::kErrFileEnd:
    case Common::kErrNotSupported:
    case Common::kErrNoMemory:
      break;
    default:
      fprintf(stderr, "unexpected outcome 0x%x\n", e.Code());
      abort();
  }
  if (CountEntries(Folder()) != 1) {
    fprintf(stderr, "the restore made something beside its entry\n");
    abort();
  }
  return 0;
}
