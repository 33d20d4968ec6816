/*
 * Lays out metadata and stream records as little-endian bytes and plays them back as chunks. The
 * builders return byte vectors that Cat joins, so length fields are computed from the parts they
 * cover. ListReader hands such vectors out one chunk at a time in short reads, while
 * RecordingCallback notes what a copy reports and steers it through two fields set beforehand.
 */
#pragma once
// Hand-built chunk streams and a recording callback for the copy-stream
// tests.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "filecopy/backup_stream.h"
#include "filecopy/tree_copy.h"

namespace StreamTests {

using Bytes = std::vector<uint8_t>;

inline Bytes U32(uint32_t v) {
  Bytes b(4);
  Common::PutLE32(b.data(), v);
  return b;
}
inline Bytes U64(uint64_t v) {
  Bytes b(8);
  Common::PutLE64(b.data(), v);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The leading size counts itself and the four fields after it, 20 bytes, plus the tail: with an
// 8-byte tail, a link to a two-unit target, it is 28.
inline Bytes PosixInfo(uint32_t type, uint32_t uid, uint32_t gid, uint32_t mode, const Bytes& tail = {}) {
  return Cat({U32(20 + static_cast<uint32_t>(tail.size())), U32(type), U32(uid), U32(gid), U32(mode), tail});
}
// The count leaves out the closing zero unit, which comes from the vector starting zeroed. It has
// 16 bits, so a target must stay within 65535 units.
inline Bytes LinkTail(const std::u16string& target) {
  Bytes b(2 + 2 * target.size() + 2);
  Common::PutLE16(b.data(), static_cast<uint16_t>(target.size()));
  for (size_t i = 0; i < target.size(); ++i) Common::PutLE16(b.data() + 2 + 2 * i, target[i]);
  return b;
}
// A Windows backup-stream record.
inline Bytes StreamRecord(uint32_t id, const Bytes& content, const std::u16string& name = u"") {
  Bytes n(2 * name.size());
  for (size_t i = 0; i < name.size(); ++i) Common::PutLE16(n.data() + 2 * i, name[i]);
  // The name's size is in bytes, not units, and no terminator follows the name.
  return Cat({U32(id), U32(0), U64(content.size()), U32(static_cast<uint32_t>(n.size())), n, content});
}

struct Chunk {
  uint8_t kind;
  Bytes bytes;
};

// A chunk stream read straight from memory, in reads of at most `step`.
class ListReader : public file_backup_reader {
 public:
  explicit ListReader(std::vector<Chunk> chunks, uint32_t step = 7) : chunks_(std::move(chunks)), step_(step) {}
  ri_file* NextStream(uint8_t& kind) override {
    kind = 0;
    if (next_ >= chunks_.size()) return nullptr;
    kind = chunks_[next_].kind;
    // The file refers to the chunk's bytes without copying them, so this reader must outlive it.
    return new File(chunks_[next_++].bytes, step_);
  }

 private:
  class File : public backup_chunk_file {
   public:
    File(const Bytes& bytes, uint32_t step) : bytes_(bytes), step_(step) {}
    void Read(void* buffer, uint32_t size, uint32_t& count) override {
      // Ten bytes with a step of 7 arrive as 7, 3, then 0, which marks the end.
      count = static_cast<uint32_t>(std::min<size_t>({size, step_, bytes_.size() - at_}));
      if (count) std::memcpy(buffer, bytes_.data() + at_, count);
      at_ += count;
    }

   private:
    const Bytes& bytes_;
    uint32_t step_;
    size_t at_ = 0;
  };
  std::vector<Chunk> chunks_;
  uint32_t step_;
  size_t next_ = 0;
};

// Records progress, paths and answers; cancels once `cancelAfterFiles` files
// were announced.
class RecordingCallback : public Fdisk::Files::advanced_copy_callback {
 public:
  void OnProgress(uint64_t position) override { progress.push_back(position); }
  // A negative limit never cancels; 0 cancels before the first file.
  bool IsCanceled() override { return cancelAfterFiles >= 0 && static_cast<int>(files.size()) >= cancelAfterFiles; }
  int32_t OnError(const Common::Error& error, const char16_t*) override {
    errors.push_back(error.Code());
    return answer;
  }
  void OnFile(const char16_t* path) override { files.emplace_back(path); }
  void SetTotal(uint64_t) override {}
  void Finish() override {}
  void Accumulate(uint64_t&) override {}

  std::vector<uint64_t> progress;
  std::vector<std::u16string> files;
  std::vector<uint32_t> errors;
  int cancelAfterFiles = -1;
  int32_t answer = 0;
};

}  // namespace StreamTests
