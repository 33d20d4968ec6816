// libFuzzer target of the read-only ReFS driver: mount, a walk of the
// object table, the volume-information table and the root's table, then a
// walk of the whole directory tree reading every file, over a region held
// in memory. The region is a generated volume with the tests' sample tree
// (directories over several leaves, files with checked and unchecked runs,
// links and junctions), so any input mounts; the seeds' patches carry the
// bytes their pages hold, for mutations to start from. The input picks the
// sector size, the checkpoints' sequence numbers, the object table's depth,
// whether checksums are looked at, the tree's shape, and patches to the
// metadata, directory and data pages applied before they are sealed (or
// after, so the page fails its reference). The device aborts on a read
// outside the region, on any write and past a bound of reads; every walk
// ends, directory cycles included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/refs/refs_driver.h"
#include "fuzz/support/region_disk.h"
#include "tests/fsdrivers/refs/support/refs_image_generator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
// The pages a patch may land on, by slot.
constexpr uint64_t kSlots[] = {RefsTestImage::kCheckpointA, RefsTestImage::kCheckpointB,
                               RefsTestImage::kObjectTableA, RefsTestImage::kVolumeInfoA,
                               RefsTestImage::kRootA,        RefsTestImage::kObjectTableB,
                               RefsTestImage::kVolumeInfoB,  32768 - 3,
                               32768 - 2,
                               RefsTestImage::kTreePagesFrom,
                               RefsTestImage::kTreePagesFrom + 1,
                               RefsTestImage::kTreePagesFrom + 2,
                               RefsTestImage::kTreePagesFrom + 3,
                               RefsTestImage::kTreePagesFrom + 5,
                               RefsTestImage::kTreePagesFrom + 8,
                               RefsTestImage::kDataPagesFrom,
                               RefsTestImage::kDataPagesFrom + 4};

struct Patch {
  uint64_t page;
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// Walks every row, each looked up by its key through a second cursor (a
// lookup starts its cursor again: on the walking one, two rows of one key
// would have the walk go back to the first for ever); a cursor whose pages
// loop ends with an error.
void Walk(ReFSDriver& d, uint64_t id) {
  uint8_t reference[24];
  d.LookupObject(id, reference);
  std::unique_ptr<ReFSDriver::TableCursor> c(ReFSDriver::TableCursor::Open(&d, id, reference));
  std::unique_ptr<ReFSDriver::TableCursor> lookup(ReFSDriver::TableCursor::Open(&d, id, reference));
  ReFSDriver::Row row, found;
  for (uint32_t n = 0; c->NextRow(&row); ++n) {
    Check(n < 1u << 20);
    Check(c->Depth() <= ReFSDriver::kMaxDepth);
    // The lookup goes the walk's way to this row: it cannot miss it.
    Check(lookup->FindByKeyBytes(row.key, row.keyLength, &found));
  }
}

bool Expected(const Common::Error& e) {
  const uint32_t c = e.Code();
  return c == Common::kErrFileCorrupted || c == Common::kErrFileNotFound || c == Common::kErrFileOpen ||
         c == Common::kErrNotSupported || c == Common::kErrFileEnd;
}

template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    Check(Expected(e));
  }
}

// What the tree walk may spend: entries and file bytes, so that fuzzed
// sizes of many gigabytes end too.
struct Budget {
  uint32_t entries = 0;
  uint64_t bytes = 0;
};
constexpr uint32_t kMaxEntries = 1u << 16;
constexpr uint64_t kMaxFileBytes = 1u << 20, kMaxBytes = 16u << 20;

void ReadFile(ReFSDriver& d, FileSystemDriver::FileObject* f, Budget& b) {
  std::unique_ptr<FileSystemDriver::FileObject> file(f);
  const uint64_t size = file->GetSize();
  std::vector<uint8_t> buffer(40000);
  uint64_t offset = 0;
  while (offset < size && offset < kMaxFileBytes && b.bytes < kMaxBytes) {
    uint32_t done = 0;
    file->ReadAt(buffer.data(), offset, static_cast<uint32_t>(buffer.size()), &done);
    Check(done <= buffer.size() && done <= size - offset);
    if (done == 0) break;
    offset += done;
    b.bytes += done;
  }
  const uint64_t s = d.SectorSize();
  for (uint64_t at : {uint64_t{0}, s, 16384 * s, size / s * s}) {
    uint64_t first = 0, count = 0;
    Try([&] { file->GetExtent(at, &first, &count); });
    if (count != 0 && first != ~0ull) Check(first < d.SectorCount() && count <= d.SectorCount() - first);
  }
}

// Every entry below the directory `id`; each directory is walked once, so
// that cycles end.
void WalkTree(ReFSDriver& d, uint64_t id, std::set<uint64_t>& walked, Budget& b) {
  if (!walked.insert(id).second) return;
  FileSystemDriver::DirectoryObject* dir = d.GetDirectoryObjectById(id);
  DirectoryUse hold(dir);
  std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
  std::vector<std::u16string> directories;
  for (bool more = it != nullptr; more; more = it->Next()) {
    Check(++b.entries < kMaxEntries);
    const std::u16string name = it->GetName();
    (void)it->GetSize();
    (void)it->GetAllocatedSize();
    (void)it->GetModificationTime();
    (void)it->GetChangeTime();
    (void)it->GetCreationTime();
    (void)it->GetAccessTime();
    (void)it->IsHidden();
    (void)it->GetFileId();
    (void)it->GetAttributes();
    delete it->GetIdentifier();
    Try([&] { (void)it->GetLinkTarget(); });
    Try([&] {
      const uint64_t sector = it->GetVolumeOffset();
      Check(sector < d.SectorCount());
    });
    if (EntryKinds::IsDirectory(it->GetKind()))
      directories.push_back(name);
    else
      Try([&] { ReadFile(d, dir->OpenFileAt(it.get()), b); });
  }
  it.reset();
  for (const std::u16string& name : directories) {
    uint64_t child = 0;
    bool found = false;
    Try([&] {
      child = dir->LookupDirectory(name);
      found = true;
    });
    Check(!found || (child != 0 && child != 0x600));
    if (found) Try([&] { WalkTree(d, child, walked, b); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // u8 options (bit 0: 4096-byte sectors; bit 1: patches after sealing;
  // bit 2: checksums ignored; bit 3: no label; bits 4-7: index levels),
  // u8 sequence numbers (a nibble each), u8 tree (bit 0: none; bits 1-3:
  // leaf rows, 0 as many as fit; bit 4: the large directory whole), then patches of u8 slot, u16 offset, u8
  // length and that many bytes.
  // The files' data pages are the same in every image; made once, they keep
  // the generator from spending most of each run on them.
  static const std::shared_ptr<RefsTestImage::DataPageCache> dataPages = std::make_shared<RefsTestImage::DataPageCache>();
  RefsTestImage::Options o;
  o.dataPages = dataPages;
  o.sectorSize = (data[0] & 1) ? 4096 : 512;
  const bool afterSealing = (data[0] & 2) != 0;
  const bool ignored = (data[0] & 4) != 0;
  o.hasLabel = (data[0] & 8) == 0;
  o.objectTableLevels = data[0] >> 4;
  o.firstSequence = data[1] & 15;
  o.secondSequence = data[1] >> 4;
  if ((data[2] & 1) == 0) o.tree = RefsTestImage::SampleTree();
  if ((data[2] & 0x10) == 0) {
    // A dozen of the large directory's entries, so that most runs are quick;
    // the entries after them all sit in the root.
    size_t kept = 0;
    auto many = std::find_if(o.tree.begin(), o.tree.end(), [](const RefsTestImage::TreeEntry& e) { return e.name == u"many"; });
    const int at = static_cast<int>(many - o.tree.begin());
    o.tree.erase(std::remove_if(o.tree.begin(), o.tree.end(),
                                [&](const RefsTestImage::TreeEntry& e) { return e.parent == at && ++kept > 12; }),
                 o.tree.end());
  }
  o.leafRows = 3 * ((data[2] >> 1) & 7);
  std::vector<Patch> patches;
  for (size_t at = 3; at + 4 <= size;) {
    Patch p;
    p.page = kSlots[data[at] % (sizeof kSlots / sizeof kSlots[0])];
    p.offset = (static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8) % RefsTestImage::kPage;
    const size_t length = std::min<size_t>({data[at + 3], size - at - 4, RefsTestImage::kPage - p.offset});
    p.bytes.assign(data + at + 4, data + at + 4 + length);
    patches.push_back(std::move(p));
    at += 4 + data[at + 3];
  }
  if (!afterSealing)
    o.tweak = [&](uint64_t page, RefsTestImage::Bytes& bytes) {
      for (const Patch& p : patches)
        if (p.page == page) std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.offset);
    };
  const uint64_t sectors = o.volumeBytes / o.sectorSize;
  const uint64_t perPage = RefsTestImage::kPage / o.sectorSize;
  FuzzSupport::RegionDisk disk(o.sectorSize, sectors, 16384 * perPage);
  RefsTestImage::Generator g(o);
  for (const auto& piece : g.Pieces()) disk.Put(kStart * o.sectorSize + piece.first, piece.second.data(), piece.second.size());
  if (afterSealing)
    for (const Patch& p : patches)
      disk.Put(kStart * o.sectorSize + p.page * RefsTestImage::kPage + p.offset, p.bytes.data(), p.bytes.size());

  ReFSDriver::SetChecksumsIgnoredForTesting(ignored);
  FileSystemMountHandler* h = CreateReFSHandler(&disk, kStart, sectors, 0, nullptr, nullptr, 0);
  if (h) {
    h->AddRef();
    auto* d = static_cast<ReFSDriver*>(h);
    uint64_t total = 0, free = 1, available = 1;
    d->GetSpaceInfo(&total, &free, &available);
    Check(total <= o.volumeBytes && free == 0 && available == 0);
    char16_t label[300];
    d->GetVolumeLabel(label, 300);
    for (uint64_t id : {2ull, 0x500ull, 0x600ull, 0x601ull}) {
      try {
        Walk(*d, id);
      } catch (const Common::Error& e) {
        Check(e.Code() == Common::kErrFileCorrupted || e.Code() == Common::kErrFileNotFound);
      }
    }
    std::set<uint64_t> walked;
    Budget budget;
    Try([&] { WalkTree(*d, 0, walked, budget); });
    h->Release();
  }
  ReFSDriver::SetChecksumsIgnoredForTesting(false);
  return 0;
}
