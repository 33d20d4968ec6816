// The local tree's restore ("RSTR") over a fuzzed chunk stream, into a
// folder of its own. The input is a series of chunks, each a kind byte, a
// little-endian u16 length and that many bytes. Invariants: the chunks are
// read only through their bounds, the outcome is success or one of the
// codes a restore reports, the folder then holds the one entry (a failed
// entry is gone, unless it is a directory), and no record makes the run
// slow (values are bounded before any
// allocation).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "filecopy/backup_stream.h"
#include "filecopy/posix/posix_dir.h"

namespace {

struct Chunk {
  uint8_t kind;
  const uint8_t* bytes;
  size_t size;
};

// Hands the chunks over in reads of at most 7 bytes, as a pipe may.
class FuzzReader : public file_backup_reader {
 public:
  explicit FuzzReader(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}
  ri_file* NextStream(uint8_t& kind) override {
    kind = 0;
    if (next_ >= chunks_.size()) return nullptr;
    kind = chunks_[next_].kind;
    return new File(chunks_[next_++]);
  }

 private:
  class File : public backup_chunk_file {
   public:
    explicit File(const Chunk& chunk) : chunk_(chunk) {}
    void Read(void* buffer, uint32_t size, uint32_t& count) override {
      count = static_cast<uint32_t>(std::min<size_t>({size, 7, chunk_.size - at_}));
      memcpy(buffer, chunk_.bytes + at_, count);
      at_ += count;
    }

   private:
    const Chunk& chunk_;
    size_t at_ = 0;
  };
  std::vector<Chunk> chunks_;
  size_t next_ = 0;
};

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // A directory without any permission included: the fuzzer runs as its
  // owner or as root.
  if (S_ISDIR(st.st_mode)) chmod(path.c_str(), 0700);
  nftw(path.c_str(), RemoveOne, 8, FTW_DEPTH | FTW_PHYS);
}

// The folder goes with the process; its name outlives every static
// object, so the removal at exit can still read it.
char g_folder[] = "/tmp/fuzz-posix-restore-XXXXXX";

std::string Folder() {
  static const bool made = [] {
    if (!mkdtemp(g_folder)) abort();
    atexit([] { RemoveTree(g_folder); });
    return true;
  }();
  (void)made;
  return g_folder;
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
  RemoveTree(entry);
  std::vector<Chunk> chunks;
  for (size_t at = 0; at + 3 <= size;) {
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    chunks.push_back({data[at], data + at + 3, length});
    at += 3 + length;
  }
  posix_dir folder(Folder());
  FuzzReader reader(std::move(chunks));
  RestoreControlRequest request{ControlCode('R', 'S', 'T', 'R'), 0, {&reader, nullptr, 0}, u"entry"};
  folder.Control(&request);
  const Common::Error e = folder.TakeError();
  switch (e.Code()) {
    case 0:
    case Common::kErrFileCorrupted:
    case Common::kErrFileEnd:
    case Common::kErrNotSupported:
    case Common::kErrNoMemory:
    case Common::kErrFileCreate:
    case Common::kErrFileExists:
    case Common::kErrAccessDenied:
    case Common::kErrFileRead:
    case Common::kErrFileWrite:
    case Common::kErrDiskFull:
    case Common::kErrFileSeek:
    case Common::kErrFileOpen:
      break;
    default:
      fprintf(stderr, "unexpected outcome 0x%x\n", e.Code());
      abort();
  }
  const size_t entries = CountEntries(Folder());
  struct stat st;
  const bool directory = lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (entries > 1 || (e.Failed() && entries == 1 && !directory) || (!e.Failed() && entries != 1)) {
    fprintf(stderr, "the restore left %zu entries after outcome 0x%x\n", entries, e.Code());
    abort();
  }
  return 0;
}
