#pragma once
// Writes small read-only-volume images for the driver's tests, laid out
// from the on-disk format alone (it shares no code with the driver): boot
// sector, the superblock pair, two checkpoints, the object table, the
// volume-information table with label and upcase table, and a root
// directory holding its own row and, when asked, a tree of directories,
// files with their data runs, symbolic links and junctions. Images are
// sparse files.
#include <fcntl.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace RefsTestImage {

constexpr uint32_t kPage = 16384;
constexpr uint32_t kNodeAt = 0x30;
constexpr uint32_t kNodeLength = kPage - kNodeAt;

inline uint64_t Crc64(const void* data, size_t length) {
  // CRC-64/NVME in its normal (unreflected) polynomial form.
  boost::crc_optimal<64, 0xAD93D23594C93659ULL, ~0ULL, ~0ULL, true, true> crc;
  crc.process_bytes(data, length);
  return crc.checksum();
}

inline void Put16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using Bytes = std::vector<uint8_t>;

inline Bytes Le64Key(uint64_t v) {
  Bytes b(8);
  Put64(b.data(), v);
  return b;
}
inline Bytes ObjectIdKey(uint64_t id) {
  Bytes b(16, 0);
  Put64(b.data() + 8, id);
  return b;
}

struct Row {
  Bytes key;
  Bytes value;
  uint16_t flags = 0;
};

inline uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// A node: u32 header offset H, the owner's bytes up to H, the index header,
// rows, then the row-offset array. `length` 0 makes it exactly as long as
// it needs (an embedded table); otherwise it is zero-padded to `length`.
inline Bytes BuildNode(const std::vector<Row>& rows, uint32_t length = 0, uint32_t headerAt = 0x20,
                       const Bytes& ownerHeader = {}) {
  const uint32_t dataStart = 0x20;  // relative to the index header
  Bytes data;
  std::vector<uint32_t> offsets;
  for (const Row& r : rows) {
    const uint32_t keyAt = 16;
    const uint32_t valueAt = keyAt + Align8(static_cast<uint32_t>(r.key.size()));
    const uint32_t rowLength = valueAt + Align8(static_cast<uint32_t>(r.value.size()));
    Bytes row(rowLength, 0);
    Put32(&row[0], rowLength);
    Put16(&row[4], static_cast<uint16_t>(keyAt));
    Put16(&row[6], static_cast<uint16_t>(r.key.size()));
    Put16(&row[8], r.flags);
    Put16(&row[10], static_cast<uint16_t>(valueAt));
    Put32(&row[12], static_cast<uint32_t>(r.value.size()));
    std::memcpy(&row[keyAt], r.key.data(), r.key.size());
    if (!r.value.empty()) std::memcpy(&row[valueAt], r.value.data(), r.value.size());
    offsets.push_back(dataStart + static_cast<uint32_t>(data.size()));
    data.insert(data.end(), row.begin(), row.end());
  }
  const uint32_t dataEnd = dataStart + static_cast<uint32_t>(data.size());
  const uint32_t arrayAt = Align8(dataEnd);
  const uint32_t arrayEnd = arrayAt + 4 * static_cast<uint32_t>(rows.size());
  const uint32_t need = headerAt + arrayEnd;
  if (length == 0) length = need;
  if (need > length || ownerHeader.size() + 4 > headerAt) throw std::logic_error("node does not fit");
  Bytes node(length, 0);
  Put32(&node[0], headerAt);
  if (!ownerHeader.empty()) std::memcpy(&node[4], ownerHeader.data(), ownerHeader.size());
  uint8_t* h = &node[headerAt];
  Put32(h + 0, dataStart);
  Put32(h + 4, dataEnd);
  Put32(h + 16, arrayAt);
  Put32(h + 20, static_cast<uint32_t>(rows.size()));
  Put32(h + 24, arrayEnd);
  if (!data.empty()) std::memcpy(h + dataStart, data.data(), data.size());
  for (size_t i = 0; i < offsets.size(); ++i) Put32(h + arrayAt + 4 * i, offsets[i]);
  return node;
}

// Damage built into one entry of the tree.
enum class Fault {
  kNone,
  // The first run ends past page N-3.
  kRunPastEnd,
  // The first run's checksum length is one page short of its count.
  kChecksumLength,
};

// One entry of the tree, below the root (`parent` -1) or below the
// directory entry at that index; directories come before their entries.
struct TreeEntry {
  std::u16string name;
  int parent = -1;
  bool directory = false;
  // FILETIME values: creation, modification, change, last access.
  uint64_t times[4] = {};
  uint32_t attributes = 0;
  // Files: the data, read as Content(); runs of at most `pagesPerRun`
  // pages (0: one run), with a CRC-64 per page or none; the runs cover the
  // pages up to the size, or with `sparseTail` only those up to the valid
  // length.
  uint64_t size = 0;
  uint64_t validLength = 0;
  bool checksums = true;
  uint32_t pagesPerRun = 0;
  bool sparseTail = false;
  uint64_t fileNumber = 0;
  // Links: a symbolic link (0xA000000C) or a mount point (0xA0000003),
  // with its substitute name and, for a symbolic link, the relative flag.
  uint32_t reparseTag = 0;
  std::u16string substitute;
  bool relative = false;
  Fault fault = Fault::kNone;
};

constexpr uint32_t kSymlinkTag = 0xA000000C, kMountPointTag = 0xA0000003;

// A file's data page as generated, with its CRC-64. The bytes depend only on
// the entry's index, its valid length and the page, so a caller making many
// images of one tree (a fuzz target) may keep them across images.
struct DataPage {
  Bytes bytes;
  uint64_t crc = 0;
};
using DataPageCache = std::map<std::pair<size_t, std::pair<uint64_t, uint64_t>>, DataPage>;
constexpr uint64_t kFirstDirectoryId = 0x700;

struct Options {
  uint32_t sectorSize = 512;
  uint64_t volumeBytes = 512ull << 20;
  // Sectors the boot sector claims; 0 takes the whole volume.
  uint64_t claimedSectors = 0;
  uint32_t checkedLength = 0x58;
  uint8_t majorVersion = 1;
  bool hasLabel = true;
  std::u16string label = u"GenVolume";
  // The second checkpoint names a second object table whose label is this.
  std::u16string secondLabel = u"Second";
  uint64_t firstSequence = 7;
  uint64_t secondSequence = 6;
  uint64_t upcasePage = 0x40;
  uint32_t upcaseChecksumKind = 0x08020001;
  uint32_t upcaseChecksumBytes = 64;
  // Index levels put above the first object table's leaf, each a page of
  // one index row naming the level below.
  uint32_t objectTableLevels = 0;
  // Called on each metadata page (by number) before its checksum is taken.
  std::function<void(uint64_t page, Bytes& bytes)> tweak;
  // The root's entries; empty leaves the root with its own row only.
  std::vector<TreeEntry> tree;
  // Name rows per leaf page of a directory table (0: as many as fit); more
  // leaves get an index page above them.
  uint32_t leafRows = 0;
  // Data pages made for earlier images; none keeps nothing.
  std::shared_ptr<DataPageCache> dataPages;
};

// Page numbers the generator uses.
constexpr uint64_t kCheckpointA = 0x20, kCheckpointB = 0x21;
constexpr uint64_t kObjectTableA = 0x30, kVolumeInfoA = 0x31, kRootA = 0x32;
constexpr uint64_t kObjectTableB = 0x33, kVolumeInfoB = 0x34;
constexpr uint64_t kIndexLevelsFrom = 0x100;
// Pages of directory tables, then of file data.
constexpr uint64_t kTreePagesFrom = 0x200;
constexpr uint64_t kDataPagesFrom = 0x1000;

inline uint64_t FiletimeOfUnixMs(uint64_t ms) { return ms * 10000 + 116444736000000000ull; }

// A tree exercising every kind of entry; see the comments on each.
inline std::vector<TreeEntry> SampleTree() {
  std::vector<TreeEntry> t;
  auto add = [&t](TreeEntry e) {
    const uint64_t i = t.size();
    // Distinct times with sub-millisecond parts that the conversion drops.
    for (int k = 0; k < 4; ++k) e.times[k] = FiletimeOfUnixMs(1600000000000ull + i * 86400000ull + k * 1000 + 7) + 9999 * (k & 1);
    e.fileNumber = 0x10 + i;
    t.push_back(std::move(e));
    return static_cast<int>(i);
  };
  auto file = [](std::u16string name, int parent, uint64_t size) {
    TreeEntry e;
    e.name = std::move(name);
    e.parent = parent;
    e.size = e.validLength = size;
    e.attributes = 0x20;
    return e;
  };
  auto dir = [](std::u16string name, int parent) {
    TreeEntry e;
    e.name = std::move(name);
    e.parent = parent;
    e.directory = true;
    e.attributes = 0x10;
    return e;
  };
  add(file(u"readme.txt", -1, 5000));
  TreeEntry big = file(u"Big.bin", -1, 13 * 16384 + 123);
  big.pagesPerRun = 3;  // five runs, each checked
  add(big);
  TreeEntry plain = file(u"plain.bin", -1, 40000);
  plain.checksums = false;
  plain.pagesPerRun = 1;
  add(plain);
  TreeEntry tail = file(u"tail.dat", -1, 100000);
  tail.validLength = 40000;  // allocated to the end, data beyond 40000 is stale
  tail.pagesPerRun = 2;
  add(tail);
  TreeEntry sparse = file(u"sparse.dat", -1, 3 * 16384 + 77);
  sparse.validLength = 16384 + 512;  // no runs past the valid length
  sparse.sparseTail = true;
  sparse.checksums = false;
  add(sparse);
  add(file(u"empty", -1, 0));
  TreeEntry hidden = file(u"\u00c9t\u00e9 cach\u00e9.txt", -1, 321);
  hidden.attributes = 0x22;
  add(hidden);
  const int docs = add(dir(u"docs", -1));
  add(file(u"a.txt", docs, 11));
  add(file(u"B.TXT", docs, 16384));
  const int nested = add(dir(u"Nested", docs));
  add(file(u"deep.txt", nested, 70000));
  add(dir(u"void", nested));
  const int many = add(dir(u"many", -1));
  for (int i = 0; i < 120; ++i) {
    char16_t name[16];
    for (int k = 0; k < 6; ++k) name[k] = u"entry-"[k];
    name[6] = static_cast<char16_t>(u'0' + i / 100);
    name[7] = static_cast<char16_t>(u'0' + i / 10 % 10);
    name[8] = static_cast<char16_t>(u'0' + i % 10);
    name[9] = 0;
    add(file(name, many, static_cast<uint64_t>(i) * 37));
  }
  // Links: symbolic links to a file (absolute and relative) and to a
  // directory, junctions to a path, a drive, a volume, and one whose
  // substitute name lacks the "\\??\\" prefix.
  const struct {
    const char16_t* name;
    bool directory;
    uint32_t tag;
    const char16_t* substitute;
    bool relative;
  } links[] = {
      {u"link", false, kSymlinkTag, u"\\??\\C:\\docs\\a.txt", false},
      {u"relative-link", false, kSymlinkTag, u"docs\\a.txt", true},
      {u"junction", true, kMountPointTag, u"\\??\\C:\\docs", false},
      {u"drive", true, kMountPointTag, u"\\??\\D:", false},
      {u"volume", true, kMountPointTag, u"\\??\\Volume{0d1e2f3a-0000-0000-0000-100000000000}\\", false},
      {u"bare", true, kMountPointTag, u"C:\\docs", false},
      {u"dirlink", true, kSymlinkTag, u"Nested", true},
  };
  for (const auto& l : links) {
    TreeEntry e = l.directory ? dir(l.name, -1) : file(l.name, -1, 0);
    e.attributes |= 0x400;
    e.reparseTag = l.tag;
    e.substitute = l.substitute;
    e.relative = l.relative;
    add(e);
  }
  // A file number too wide to sit beside its directory's id.
  add(file(u"wide-number", -1, 10));
  t.back().fileNumber = 1ull << 50;
  return t;
}

class Generator {
 public:
  explicit Generator(Options o) : o_(std::move(o)) { n_ = o_.volumeBytes / kPage; }

  uint64_t PageCount() const { return n_; }
  const Options& Opts() const { return o_; }

  // The upcase table written: ASCII and Latin-1 letters fold to upper case.
  static uint16_t Upcase(uint16_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint16_t>(c - 32);
    return c;
  }

  // Every written byte run of the image, by byte offset: the boot sector
  // and the pages; the rest of the volume is zero.
  std::vector<std::pair<uint64_t, Bytes>> Pieces() {
    pages_.clear();
    BuildUpcase();
    BuildTree();
    const Bytes refA = PageRef(BuildObjectTable(kObjectTableA, kVolumeInfoA, o_.label, o_.hasLabel, o_.objectTableLevels));
    const Bytes refB = PageRef(BuildObjectTable(kObjectTableB, kVolumeInfoB, o_.secondLabel, true, 0));
    BuildCheckpoint(kCheckpointA, o_.firstSequence, refA);
    BuildCheckpoint(kCheckpointB, o_.secondSequence, refB);
    BuildSuperblock(n_ - 3);
    BuildSuperblock(n_ - 2);
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    pieces.emplace_back(0, BootSector());
    for (const auto& p : pages_) pieces.emplace_back(p.first * kPage, p.second);
    return pieces;
  }

  void Write(const std::string& path) {
    const auto pieces = Pieces();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    bool ok = ftruncate(fd, static_cast<off_t>(o_.volumeBytes)) == 0;
    for (const auto& p : pieces)
      ok = ok && pwrite(fd, p.second.data(), p.second.size(), static_cast<off_t>(p.first)) ==
                     static_cast<ssize_t>(p.second.size());
    ok = close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
  }

  Bytes BootSector() const {
    Bytes b(o_.sectorSize, 0);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(&b[3], "ReFS", 4);
    std::memcpy(&b[0x10], "FSRS", 4);
    Put16(&b[0x14], static_cast<uint16_t>(o_.checkedLength));
    Put64(&b[0x18], o_.claimedSectors ? o_.claimedSectors : o_.volumeBytes / o_.sectorSize);
    Put32(&b[0x20], o_.sectorSize);
    Put32(&b[0x24], 65536 / o_.sectorSize);
    b[0x28] = o_.majorVersion;
    b[0x29] = 2;
    Put16(&b[0x16], BootChecksum(b.data(), std::min<uint32_t>(o_.checkedLength, o_.sectorSize)));
    return b;
  }

  // After Pieces(): the page holding the root of a directory's table (0x600
  // the root), and the first physical page of a file entry's data.
  uint64_t TablePageOf(uint64_t id) const { return tablePages_.at(id); }
  uint64_t DataPageOf(size_t entry) const { return dataPages_.at(entry); }
  // The object id of the directory entry at `entry`.
  static uint64_t DirectoryIdOf(const std::vector<TreeEntry>& tree, size_t entry) {
    uint64_t id = kFirstDirectoryId;
    for (size_t i = 0; i < entry; ++i) id += tree[i].directory ? 1 : 0;
    return id;
  }

  // What reading the file entry at `entry` gives: its data up to the valid
  // length, zeros after it.
  static Bytes Content(const std::vector<TreeEntry>& tree, size_t entry) {
    const TreeEntry& e = tree[entry];
    Bytes b(e.size, 0);
    for (uint64_t o = 0; o < e.validLength && o < e.size; ++o) b[o] = DataByte(entry, o);
    return b;
  }
  static uint8_t DataByte(size_t entry, uint64_t o) {
    return static_cast<uint8_t>((o * 131 + entry * 17 + (o >> 9)) ^ (o >> 14) ^ 0x5A);
  }

  static uint16_t BootChecksum(const uint8_t* b, uint32_t length) {
    uint16_t sum = 0;
    for (uint32_t i = 3; i < length; ++i) {
      if (i == 0x16 || i == 0x17) continue;
      sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + b[i]);
    }
    return sum;
  }

 private:
  Bytes& NewPage(uint64_t number, uint64_t objectId) {
    Bytes& p = pages_[number];
    p.assign(kPage, 0);
    Put64(&p[0], number);
    Put64(&p[0x18], objectId);
    return p;
  }

  // Finishes a table page and answers its 24-byte reference.
  uint64_t Seal(uint64_t number) {
    if (o_.tweak) o_.tweak(number, pages_[number]);
    return number;
  }
  Bytes PageRef(uint64_t number) const {
    Bytes r(24, 0);
    Put64(&r[0], number);
    Put32(&r[8], 0x08020000);
    Put32(&r[12], 8);
    Put64(&r[16], Crc64(pages_.at(number).data(), kPage));
    return r;
  }

  uint64_t TablePage(uint64_t number, uint64_t objectId, const std::vector<Row>& rows) {
    Bytes& p = NewPage(number, objectId);
    const Bytes node = BuildNode(rows, kNodeLength);
    std::memcpy(&p[kNodeAt], node.data(), node.size());
    return Seal(number);
  }

  // The upcase table's eight pages with their CRC-64s: the same in every
  // image, so made once.
  static const std::vector<DataPage>& UpcasePages() {
    static const std::vector<DataPage> pages = [] {
      std::vector<DataPage> out(8);
      for (uint32_t i = 0; i < 8; ++i) {
        out[i].bytes.assign(kPage, 0);
        for (uint32_t c = 0; c < kPage / 2; ++c)
          Put16(&out[i].bytes[2 * c], Upcase(static_cast<uint16_t>(i * kPage / 2 + c)));
        out[i].crc = Crc64(out[i].bytes.data(), kPage);
      }
      return out;
    }();
    return pages;
  }

  void BuildUpcase() {
    for (uint32_t i = 0; i < 8; ++i) pages_[o_.upcasePage + i] = UpcasePages()[i].bytes;
  }

  // A page's CRC-64, taken from the upcase table's when it holds that page.
  static uint64_t UpcasePageCrc(const Bytes& page, uint32_t i) {
    const DataPage& made = UpcasePages()[i];
    return page == made.bytes ? made.crc : Crc64(page.data(), kPage);
  }

  uint64_t BuildObjectTable(uint64_t tablePage, uint64_t infoPage, const std::u16string& label, bool hasLabel,
                            uint32_t levels) {
    std::vector<Row> info;
    if (hasLabel) {
      Bytes v(label.size() * 2);
      for (size_t i = 0; i < label.size(); ++i) Put16(&v[2 * i], static_cast<uint16_t>(label[i]));
      info.push_back({Le64Key(0x510), v});
    }
    Bytes upcaseInfo(96, 0);
    Put64(&upcaseInfo[8], 8);
    Put64(&upcaseInfo[16], o_.upcasePage);
    Put32(&upcaseInfo[24], o_.upcaseChecksumKind);
    Put32(&upcaseInfo[28], o_.upcaseChecksumBytes);
    for (uint32_t i = 0; i < 8; ++i) {
      const auto it = pages_.find(o_.upcasePage + i);
      Put64(&upcaseInfo[32 + 8 * i], it == pages_.end() ? 0 : UpcasePageCrc(it->second, i));
    }
    info.push_back({Le64Key(0x530), BuildNode({{ObjectIdKey(8), upcaseInfo}}, 0, 0x10)});
    const Bytes infoRef = PageRef(TablePage(infoPage, 0x500, info));

    Bytes infoValue = infoRef;
    infoValue.resize(32, 0);
    std::vector<Row> objects = {{ObjectIdKey(0x500), infoValue}};
    for (const auto& d : tables_) {
      Bytes value = d.second;
      value.resize(32, 0);
      objects.push_back({ObjectIdKey(d.first), value});
    }
    uint64_t top = TablePage(tablePage, 2, objects);
    for (uint32_t l = 0; l < levels; ++l) {
      const uint64_t number = kIndexLevelsFrom + tablePage * 64 + l;
      top = TablePage(number, 2, {{ObjectIdKey(0x600), PageRef(top), 0x0002}});
    }
    return top;
  }

  void BuildCheckpoint(uint64_t number, uint64_t sequence, const Bytes& objectTableRef) {
    Bytes& p = NewPage(number, 0);
    Put64(&p[0x18], 0);
    const uint32_t selfAt = 0x60, rootsAt = 0x80;
    Put32(&p[0x38], selfAt);
    Put32(&p[0x3C], 24);
    Put64(&p[0x40], sequence);
    Put32(&p[0x58], 6);
    Put32(&p[0x5C], rootsAt);
    std::memcpy(&p[rootsAt], objectTableRef.data(), 24);
    SealSelf(number, selfAt);
  }

  void BuildSuperblock(uint64_t number) {
    Bytes& p = NewPage(number, 0);
    Put64(&p[0x18], 0);
    const uint32_t listAt = 0xA0, selfAt = 0xB0;
    Put32(&p[0x50], listAt);
    Put32(&p[0x54], 2);
    Put32(&p[0x58], selfAt);
    Put32(&p[0x5C], 24);
    Put64(&p[listAt], kCheckpointA);
    Put64(&p[listAt + 8], kCheckpointB);
    SealSelf(number, selfAt);
  }

  void SealSelf(uint64_t number, uint32_t selfAt) {
    Bytes& p = pages_[number];
    if (o_.tweak) o_.tweak(number, p);
    std::memset(&p[selfAt], 0, 24);
    const uint64_t crc = Crc64(p.data(), kPage);
    Put64(&p[selfAt], number);
    Put32(&p[selfAt + 8], 0x08020000);
    Put32(&p[selfAt + 12], 8);
    Put64(&p[selfAt + 16], crc);
  }

  static Bytes NameKey(uint16_t kind, const std::u16string& name) {
    Bytes k(4 + 2 * name.size());
    Put16(&k[0], 0x30);
    Put16(&k[2], kind);
    for (size_t i = 0; i < name.size(); ++i) Put16(&k[4 + 2 * i], static_cast<uint16_t>(name[i]));
    return k;
  }

  // Rows of a directory table in key order: type first, then the name as
  // the upcase table folds it, a shorter name before its extensions.
  static bool KeyBefore(const Bytes& a, const Bytes& b) {
    const uint16_t ta = static_cast<uint16_t>(a[0] | a[1] << 8), tb = static_cast<uint16_t>(b[0] | b[1] << 8);
    if (ta != tb) return ta < tb;
    const size_t na = a.size() / 2 - 2, nb = b.size() / 2 - 2;
    for (size_t i = 0; i < std::min(na, nb); ++i) {
      const uint16_t ca = Upcase(static_cast<uint16_t>(a[4 + 2 * i] | a[5 + 2 * i] << 8));
      const uint16_t cb = Upcase(static_cast<uint16_t>(b[4 + 2 * i] | b[5 + 2 * i] << 8));
      if (ca != cb) return ca < cb;
    }
    return na < nb;
  }

  // A reparse row's value: a 12-byte head naming the Windows reparse buffer
  // that follows it.
  static Bytes ReparseValue(const TreeEntry& e) {
    const bool symlink = e.reparseTag == kSymlinkTag;
    const uint32_t pathArea = symlink ? 20 : 16;
    std::u16string print = e.substitute;
    if (print.compare(0, 4, u"\\??\\") == 0) print.erase(0, 4);
    const uint32_t subLength = static_cast<uint32_t>(2 * e.substitute.size());
    const uint32_t printLength = static_cast<uint32_t>(2 * print.size());
    const uint32_t bufferLength = pathArea + subLength + printLength;
    Bytes v(12 + bufferLength, 0);
    Put32(&v[4], bufferLength);
    Put32(&v[8], 12);
    uint8_t* b = &v[12];
    Put32(b, e.reparseTag);
    Put16(b + 4, static_cast<uint16_t>(bufferLength - 8));
    Put16(b + 8, 0);
    Put16(b + 10, static_cast<uint16_t>(subLength));
    Put16(b + 12, static_cast<uint16_t>(subLength));
    Put16(b + 14, static_cast<uint16_t>(printLength));
    if (symlink) Put32(b + 16, e.relative ? 1 : 0);
    for (size_t i = 0; i < e.substitute.size(); ++i) Put16(b + pathArea + 2 * i, static_cast<uint16_t>(e.substitute[i]));
    for (size_t i = 0; i < print.size(); ++i) Put16(b + pathArea + subLength + 2 * i, static_cast<uint16_t>(print[i]));
    return v;
  }

  static Bytes FixedKey(uint8_t first, uint8_t ninth) {
    Bytes k(14, 0);
    k[0] = first;
    if (first == 0x60) k[1] = 0x01;
    k[8] = ninth;
    return k;
  }

  const DataPage& MakeDataPage(size_t entry, uint64_t validLength, uint64_t number) {
    DataPage* page = &made_;
    if (o_.dataPages) {
      auto it = o_.dataPages->find({entry, {validLength, number}});
      if (it != o_.dataPages->end()) return it->second;
      page = &(*o_.dataPages)[{entry, {validLength, number}}];
    }
    page->bytes.assign(kPage, 0);
    for (uint32_t b = 0; b < kPage; ++b) {
      const uint64_t o = number * kPage + b;
      // Past the valid length the page holds stale bytes nobody may see.
      page->bytes[b] = o < validLength ? DataByte(entry, o) : static_cast<uint8_t>(0xE7 ^ b);
    }
    page->crc = Crc64(page->bytes.data(), kPage);
    return *page;
  }

  // The file's data pages and its run table (the data stream's value).
  Bytes BuildStream(size_t entry) {
    const TreeEntry& e = o_.tree[entry];
    const uint64_t covered = e.sparseTail ? e.validLength : e.size;
    const uint64_t pages = (covered + kPage - 1) / kPage;
    const uint64_t perRun = e.pagesPerRun ? e.pagesPerRun : std::max<uint64_t>(pages, 1);
    std::vector<Row> runs;
    for (uint64_t first = 0; first < pages; first += perRun) {
      const uint64_t count = std::min(perRun, pages - first);
      uint64_t physical = nextData_;
      nextData_ += count + 1;  // a gap, so that runs never join
      if (first == 0) dataPages_[entry] = physical;
      const bool damaged = first == 0 && e.fault == Fault::kRunPastEnd;
      if (damaged) physical = n_ - 3 - count + 1;
      Bytes value(32 + (e.checksums ? 8 * count : 0), 0);
      Put64(&value[0], first);
      Put64(&value[8], count);
      Put64(&value[16], physical);
      Put32(&value[24], e.checksums ? 0x08020001 : 0x08000000);
      uint32_t checksumBytes = e.checksums ? static_cast<uint32_t>(8 * count) : 0;
      if (first == 0 && e.fault == Fault::kChecksumLength) checksumBytes -= 8;
      Put32(&value[28], checksumBytes);
      for (uint64_t i = 0; i < count; ++i) {
        const DataPage& page = MakeDataPage(entry, e.validLength, first + i);
        if (e.checksums) Put64(&value[32 + 8 * i], page.crc);
        if (!damaged) pages_[physical + i] = page.bytes;
      }
      Bytes key(16);
      Put64(&key[0], first);
      Put64(&key[8], count);
      runs.push_back({key, value});
    }
    // The owner's bytes start at 4 of the node, the stream information at 8.
    Bytes owner(52, 0);
    Put16(&owner[0], 8);
    Put64(&owner[4 + 20], e.size);
    Put64(&owner[4 + 28], e.validLength);
    return BuildNode(runs, 0, 0x38, owner);
  }

  // A file entry's value: its own table, the file information in its header.
  Bytes FileValue(size_t entry, uint64_t parentId) {
    const TreeEntry& e = o_.tree[entry];
    Bytes owner(124, 0);
    Put16(&owner[0], 8);
    uint8_t* info = &owner[4];
    for (int k = 0; k < 4; ++k) Put64(info + 8 * k, e.times[k]);
    Put32(info + 32, e.attributes);
    Put64(info + 40, parentId);
    Put64(info + 48, e.fileNumber);
    Put64(info + 64, e.size);
    Put64(info + 72, (e.size + 65535) / 65536 * 65536);
    Put32(info + 100, e.reparseTag);
    std::vector<Row> rows;
    if (e.reparseTag == kSymlinkTag) rows.push_back({FixedKey(0x44, 0xC0), ReparseValue(e)});
    rows.push_back({FixedKey(0x60, 0x80), BuildStream(entry)});
    return BuildNode(rows, 0, 0x80, owner);
  }

  Bytes DirectoryValue(size_t entry, uint64_t id) {
    const TreeEntry& e = o_.tree[entry];
    Bytes v(72, 0);
    Put64(&v[0], id);
    for (int k = 0; k < 4; ++k) Put64(&v[0x10 + 8 * k], e.times[k]);
    Put32(&v[0x40], e.attributes);
    Put32(&v[0x44], e.reparseTag);
    return v;
  }

  uint64_t NewTreePage() { return nextTreePage_++; }

  // A directory's table: leaves of rows in key order and, when they take
  // more than one page, an index page whose rows name each leaf under its
  // last key. Answers the root page.
  uint64_t DirectoryTable(uint64_t id, std::vector<Row> rows, uint64_t rootPage) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return KeyBefore(a.key, b.key); });
    std::vector<std::vector<Row>> leaves(1);
    for (Row& r : rows) {
      std::vector<Row>& leaf = leaves.back();
      leaf.push_back(r);
      const bool full = o_.leafRows != 0 && leaf.size() > o_.leafRows;
      if (full || BuildNode(leaf).size() > kNodeLength) {
        leaf.pop_back();
        leaves.push_back({r});
      }
    }
    if (leaves.size() == 1) return TablePage(rootPage, id, leaves[0]);
    std::vector<Row> index;
    for (const auto& leaf : leaves) {
      const uint64_t page = TablePage(NewTreePage(), id, leaf);
      index.push_back({leaf.back().key, PageRef(page), 0x0002});
    }
    return TablePage(rootPage, id, index);
  }

  // Every directory table of the tree; the object table names them after.
  void BuildTree() {
    tables_.clear();
    tablePages_.clear();
    dataPages_.clear();
    nextTreePage_ = kTreePagesFrom;
    nextData_ = kDataPagesFrom;
    const auto& tree = o_.tree;
    std::vector<uint64_t> ids(tree.size(), 0);
    for (size_t i = 0; i < tree.size(); ++i)
      if (tree[i].directory) ids[i] = DirectoryIdOf(tree, i);
    auto idOf = [&](int index) { return index < 0 ? 0x600 : ids[static_cast<size_t>(index)]; };
    std::map<uint64_t, std::vector<Row>> rows;
    Bytes selfKey(4, 0);
    Put16(&selfKey[0], 0x10);
    rows[0x600].push_back({selfKey, BuildNode({}, 0, 0x10)});
    for (size_t i = 0; i < tree.size(); ++i) {
      const TreeEntry& e = tree[i];
      const uint64_t parent = idOf(e.parent);
      if (e.directory) {
        // The directory's own row carries its reparse data.
        std::vector<Row> own;
        if (e.reparseTag == kSymlinkTag) own.push_back({FixedKey(0x44, 0xC0), ReparseValue(e)});
        if (e.reparseTag == kMountPointTag) own.push_back({FixedKey(0xE4, 0xC0), ReparseValue(e)});
        rows[ids[i]].push_back({selfKey, BuildNode(own, 0, 0x10)});
        rows[parent].push_back({NameKey(2, e.name), DirectoryValue(i, ids[i])});
      } else {
        rows[parent].push_back({NameKey(1, e.name), FileValue(i, parent)});
      }
    }
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const uint64_t root = it->first == 0x600 ? kRootA : NewTreePage();
      tablePages_[it->first] = DirectoryTable(it->first, it->second, root);
      tables_[it->first] = PageRef(tablePages_[it->first]);
    }
  }

  Options o_;
  uint64_t n_;
  std::map<uint64_t, Bytes> pages_;
  // Directory tables by object id: their root's reference and page.
  std::map<uint64_t, Bytes> tables_;
  std::map<uint64_t, uint64_t> tablePages_;
  std::map<size_t, uint64_t> dataPages_;
  uint64_t nextTreePage_ = kTreePagesFrom;
  uint64_t nextData_ = kDataPagesFrom;
  // The last data page made when no cache is kept.
  DataPage made_;
};

}  // namespace RefsTestImage
