// libFuzzer target of the common restore processor: a fuzzed chunk stream
// (u8 read size, then chunks of u8 kind, u16 length, bytes) built as the
// entry "e" of an empty directory in memory. Every failure is an error of
// the file facility; nothing but "e" is ever made, a failed entry that is
// not a directory is gone again, and holes cost no memory: every page the
// file holds was written by bytes of the input (or the one closing byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filecopy/restore_processors.h"
#include "tests/fakes/fake_memory_tree.h"

namespace {

struct Chunk {
  uint8_t kind;
  const uint8_t* bytes;
  uint32_t size;
};

class FuzzReader : public file_backup_reader {
 public:
  FuzzReader(std::vector<Chunk> chunks, uint32_t step) : chunks_(std::move(chunks)), step_(step) {}
  ri_file* NextStream(uint8_t& kind) override {
    kind = 0;
    if (next_ >= chunks_.size()) return nullptr;
    kind = chunks_[next_].kind;
    return new File(chunks_[next_++], step_);
  }

 private:
  class File : public backup_chunk_file {
   public:
    File(const Chunk& chunk, uint32_t step) : chunk_(chunk), step_(step) {}
    void Read(void* buffer, uint32_t size, uint32_t& count) override {
      const uint32_t left = chunk_.size - at_;
      count = size < left ? size : left;
      if (count > step_) count = step_;
      if (count) std::memcpy(buffer, chunk_.bytes + at_, count);
      at_ += count;
    }

   private:
    Chunk chunk_;
    uint32_t step_;
    uint32_t at_ = 0;
  };
  std::vector<Chunk> chunks_;
  uint32_t step_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint32_t step = data[0] == 0 ? 1 : data[0] * 97u;
  std::vector<Chunk> chunks;
  for (size_t at = 1; at + 3 <= size && chunks.size() < 64;) {
    const uint8_t kind = data[at];
    uint32_t length = static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = static_cast<uint32_t>(size - at);
    chunks.push_back({kind, data + at, length});
    at += length;
  }
  auto tree = std::make_shared<Fakes::PagedMemoryTree>();
  Fakes::PagedDirectory root(tree, u"");
  FuzzReader reader(std::move(chunks), step);
  Fdisk::Files::ConsumerContext context;
  context.reader = &reader;
  Common::Error result;
  {
    Fdisk::Files::RestoreHelpers::CommonRestoreChunkProcessor processor(root, u"e");
    result = processor.Run(context);
  }
  if (result.Failed() && result.Facility() != 4) std::abort();
  for (const auto& path : tree->Paths())
    if (!path.empty() && path != u"e") std::abort();
  auto entry = tree->Find(u"e");
  if (result.Failed() && entry && !EntryKinds::IsDirectory(entry->kind)) std::abort();
  if (entry && entry->pages.size() > size + 1) std::abort();
  return 0;
}
