#pragma once
// Damage built into the sample tree for the tests of corrupt input.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fsdrivers/refs/support/refs_image_generator.h"

namespace RefsTestImage {

// The sample tree's "a.txt", the first file below "docs".
constexpr size_t kATxt = 8;

inline void PatchByte(int fd, uint64_t offset) {
  uint8_t b = 0;
  if (pread(fd, &b, 1, static_cast<off_t>(offset)) != 1) throw std::runtime_error("cannot read the image");
  b ^= 0x77;
  if (pwrite(fd, &b, 1, static_cast<off_t>(offset)) != 1) throw std::runtime_error("cannot patch the image");
}

// Sets the object id in the value of the directory entry `name`, wherever
// a table page holds it; false when this page does not.
bool SetEntryId(Bytes& page, const std::u16string& name, uint64_t id) {
  Bytes key = {0x30, 0, 2, 0};
  for (char16_t c : name) {
    key.push_back(static_cast<uint8_t>(c));
    key.push_back(static_cast<uint8_t>(c >> 8));
  }
  const auto at = std::search(page.begin(), page.end(), key.begin(), key.end());
  if (at == page.end()) return false;
  Put64(&*at + ((key.size() + 7) & ~size_t{7}), id);
  return true;
}

// Damage the walk meets below the root of the sample tree: the mount
// succeeds, the directory "docs" or its file "a.txt" is corrupt.
struct Damage {
  const char* name;
  std::function<void(Options&, const Generator&)> options;
  // Applied to the image file after writing, at the volume's byte offset.
  std::function<void(int fd, uint64_t at, const Generator&)> patch;
};

inline std::vector<Damage> Damages() {
  auto entry = [](const char16_t* name, Fault fault) {
    return [name, fault](Options& o, const Generator&) {
      for (auto& e : o.tree)
        if (e.name == name) e.fault = fault;
    };
  };
  auto onPage = [](uint64_t id, std::function<void(Bytes&)> f) {
    return [id, f](Options& o, const Generator& g) {
      const uint64_t page = g.TablePageOf(id);
      o.tweak = [page, f](uint64_t number, Bytes& bytes) {
        if (number == page) f(bytes);
      };
    };
  };
  return {
      {"run past N-3", entry(u"a.txt", Fault::kRunPastEnd), nullptr},
      {"checksum length", entry(u"a.txt", Fault::kChecksumLength), nullptr},
      {"object id mismatch", onPage(kFirstDirectoryId, [](Bytes& p) { p[0x18] ^= 0x01; }), nullptr},
      {"row offset outside the node",
       onPage(kFirstDirectoryId,
              [](Bytes& p) {
                // The last row, which every search looks at for the node's kind.
                const uint32_t arrayAt = p[0x50 + 16] | p[0x50 + 17] << 8;
                const uint32_t rows = p[0x50 + 20] | p[0x50 + 21] << 8;
                Put32(&p[0x50 + arrayAt + 4 * (rows - 1)], 0x3F00);
              }),
       nullptr},
      {"page checksum", nullptr,
       [](int fd, uint64_t at, const Generator& g) {
         PatchByte(fd, at + g.TablePageOf(kFirstDirectoryId) * kPage + 0x2000);
       }},
      {"data page checksum", nullptr,
       [](int fd, uint64_t at, const Generator& g) { PatchByte(fd, at + g.DataPageOf(kATxt) * kPage + 5); }},
  };
}

// The options of `d` over `o`, whose tree is the sample tree.
inline void ApplyOptions(const Damage& d, Options& o) {
  if (o.tree.size() <= kATxt || o.tree[kATxt].name != u"a.txt") throw std::logic_error("not the sample tree");
  Generator first(o);
  first.Pieces();
  if (d.options) d.options(o, first);
}

// The patch of `d` on the image at `path`, whose volume starts at byte `at`.
inline void ApplyPatch(const Damage& d, const Options& o, const std::string& path, uint64_t at) {
  if (!d.patch) return;
  Generator g(o);
  g.Pieces();
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  d.patch(fd, at, g);
  close(fd);
}

}  // namespace RefsTestImage
