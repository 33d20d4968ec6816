/*
 * Compares two volumes by what they hold, not by where the blocks lie, so a file that was moved
 * intact counts as equal. CompareVolumes walks both volumes, pairs their items by path and hands
 * each pair to CompareItems, which looks at the metadata, the bytes of the forks and the
 * attributes. Fork bytes come through ReadFork, which turns a position in a fork into positions on
 * the volume. Differences gathers the messages up to a fixed limit.
 */
#include "tests/resizer/hfsplus/support/hfsplus_compare.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace HfsChecker {

namespace {

constexpr size_t kMaxDifferences = 32;
constexpr size_t kChunk = 1 << 20;

// `volume` must stay declared before `walk`: members are initialized in the order of declaration,
// and the walk reads through the volume.
struct Side {
  explicit Side(const std::string& path) : volume(path), walk(WalkVolume(volume)) {}
  VolumeFile volume;
  Walk walk;
};

class Differences {
 public:
  // Messages past the limit are dropped silently, so a list of 32 may stand for more differences.
  void Add(const std::string& text) {
    if (lines_.size() < kMaxDifferences) lines_.push_back(text);
  }
  bool Full() const { return lines_.size() >= kMaxDifferences; }
  // Moves the list out, so it is meant to be the last call.
  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// The first byte where two forks of `size` bytes differ, or `size`.
uint64_t FirstDifference(const Side& a, const std::vector<Extent>& ea, const Side& b, const std::vector<Extent>& eb,
                         uint64_t size) {
  // Goes piece by piece so that at most 1 MiB of either fork is held at once; 1.5 MiB is read as 1
  // MiB and then 512 KiB.
  for (uint64_t at = 0; at < size; at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
    const std::vector<uint8_t> x = ReadFork(a.volume, a.walk.header.blockSize, ea, at, n);
    const std::vector<uint8_t> y = ReadFork(b.volume, b.walk.header.blockSize, eb, at, n);
    // ReadFork returns less when the extents end early. That counts as a difference and is
    // reported at the start of the piece, not at the exact byte.
    if (x.size() != n || y.size() != n) return at;
    const auto miss = std::mismatch(x.begin(), x.end(), y.begin());
    if (miss.first != x.end()) return at + static_cast<uint64_t>(miss.first - x.begin());
  }
  return size;
}

std::vector<uint8_t> AttributeValue(const Side& side, const Attribute& a) {
  if (a.recordType == 0x10) return a.inlineData;
  return ReadFork(side.volume, side.walk.header.blockSize, a.extents, 0, static_cast<size_t>(a.logicalSize));
}

void CompareItems(const Side& a, const Item& x, const Side& b, const Item& y, Differences& out) {
  const std::string& p = x.path.empty() ? std::string("/") : x.path;
  // Nothing further is compared, since a file and a folder would differ in nearly everything else
  // too.
  if (x.recordType != y.recordType) return out.Add(p + ": file in one, folder in the other");
  if (x.fileMode != y.fileMode) out.Add(p + ": mode differs");
  static const char* const kDates[] = {"create", "content modify", "attribute modify", "access", "backup"};
  for (int d = 0; d < 5; ++d)
    if (x.dates[d] != y.dates[d]) out.Add(p + ": " + kDates[d] + " date differs");
  if (x.recordType == 1 && x.valence != y.valence) out.Add(p + ": valence differs");
  // The extent lists are held by reference and not copied, so the table must not outlive the two
  // items.
  const struct {
    const char* fork;
    uint64_t sx, sy;
    const std::vector<Extent>& ex;
    const std::vector<Extent>& ey;
  } forks[] = {{"data", x.dataSize, y.dataSize, x.dataExtents, y.dataExtents},
               {"resource", x.rsrcSize, y.rsrcSize, x.rsrcExtents, y.rsrcExtents}};
  // The journal and the hot-files tree are the volume's own metadata: a
  // replay or a copy rewrites them.
  const bool metadata = x.parentId == 2 && (x.path == ".journal" || x.path == ".journal_info_block" ||
                                            x.path == ".hotfiles.btree");
  for (const auto& f : forks) {
    if (metadata) break;
    // FirstDifference takes one size for both forks, so forks of unequal size are reported by size
    // alone.
    if (f.sx != f.sy) {
      out.Add(p + ": " + f.fork + " fork of " + std::to_string(f.sx) + " and " + std::to_string(f.sy) + " bytes");
      continue;
    }
    const uint64_t at = FirstDifference(a, f.ex, b, f.ey, f.sx);
    // A result equal to the size means no difference, which also covers empty forks: the loop
    // never runs and 0 is returned.
    if (at != f.sx) out.Add(p + ": " + f.fork + " fork differs from byte " + std::to_string(at));
  }
  for (const auto& named : x.attributes) {
    const auto other = y.attributes.find(named.first);
    if (other == y.attributes.end()) {
      out.Add(p + ": attribute " + named.first + " only in the first");
      continue;
    }
    if (AttributeValue(a, named.second) != AttributeValue(b, other->second))
      out.Add(p + ": attribute " + named.first + " differs");
  }
  // The loop above goes through the first item's names only, so those found solely in the second
  // need this pass.
  for (const auto& named : y.attributes)
    if (x.attributes.count(named.first) == 0) out.Add(p + ": attribute " + named.first + " only in the second");
}

}  // namespace

std::vector<uint8_t> ReadFork(const VolumeFile& volume, uint32_t blockSize, const std::vector<Extent>& extents,
                              uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes;
  uint64_t fileByte = 0;
  // `fileByte` is the fork position where extent `e` begins. With blocks of 4096, extents {10, 2}
  // and {50, 1}, offset 6000 and length 4000, the first gives 2192 bytes from volume byte 46960
  // and the second the other 1808 from 204800. If the extents run out first, the result is shorter
  // than `length`.
  for (const Extent& e : extents) {
    const uint64_t extentBytes = uint64_t{e.count} * blockSize;
    const uint64_t want = offset + bytes.size();
    if (bytes.size() < length && want < fileByte + extentBytes) {
      const uint64_t inside = want - fileByte;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - bytes.size(), extentBytes - inside));
      try {
        const std::vector<uint8_t> piece = volume.Read(uint64_t{e.start} * blockSize + inside, n);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
      } catch (const std::runtime_error&) {
        // An extent past the volume ends the fork; the walk names it.
        return bytes;
      }
    }
    fileByte += extentBytes;
  }
  return bytes;
}

std::vector<std::string> CompareVolumes(const std::string& first, const std::string& second) {
  Differences out;
  const Side a(first);
  const Side b(second);
  // Problems found by the walks are added first, so on a badly damaged volume they can use up the
  // limit before any item is compared.
  for (const Side* side : {&a, &b})
    for (const std::string& problem : side->walk.problems)
      out.Add(std::string(side == &a ? "first" : "second") + " volume: " + problem);
  std::map<std::string, const Item*> secondItems;
  for (const Item& item : b.walk.items) secondItems[item.path] = &item;
  for (const Item& x : a.walk.items) {
    if (out.Full()) break;
    const auto y = secondItems.find(x.path);
    if (y == secondItems.end()) {
      out.Add((x.path.empty() ? std::string("/") : x.path) + ": only in the first");
      continue;
    }
    CompareItems(a, x, b, *y->second, out);
    // Matched items are removed, so what remains after the loop exists only in the second volume.
    // If the loop stopped early because the list was full, the leftovers add nothing, as Add drops
    // them.
    secondItems.erase(y);
  }
  for (const auto& left : secondItems) out.Add((left.first.empty() ? std::string("/") : left.first) + ": only in the second");
  return out.Take();
}

}  // namespace HfsChecker
