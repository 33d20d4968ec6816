/*
 * Serves the files of a WIMBoot volume as if their contents lay on the volume itself. Opening a
 * file first asks the wrapped directory for reparse data; in a pointer file the data source id
 * leads to an overlay record, the record to a partition and an archive on it, and the hash to the
 * stream inside. Directories opened through a resolver are wrapped again and share one state
 * block, so the overlay, the mounts and the opened archives are cached for the volume as a whole.
 * Nothing of this is loaded before the first pointer file is opened for reading.
 */
#include "boot/bootcfg/wimboot_resolver.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/bootcfg/dir_delegate.h"
#include "boot/bootcfg/wim_archive.h"
#include "boot/bootcfg/wim_overlay.h"
#include "boot/workspace/workspace_lookups.h"
#include "common/endian.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace {

// Both offsets count from the start of the reparse data, whose first four bytes are the tag.
// PointerData lets nothing shorter than 96 bytes through, so the 8-byte id at 24 and 64 bytes from
// 32 on are there to read.
constexpr uint32_t kDataSourceAt = 24;
constexpr uint32_t kHashAt = 32;

// The inner error is attached only if it is a failure, so a caller with no deeper cause passes an
// empty Common::Error.
Common::Error Wrapped(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& inner) {
  Common::Error e(lineTag, code, Common::Msg(message));
  if (inner.Failed()) e.SetReason(inner);
  return e;
}

// Disks first by style, then by their names: the order of the mount cache.
uint64_t GuidHigh(const std::array<uint8_t, 16>& g) {
  // The first three GUID fields are stored little-endian. Bytes 78 56 34 12 BC 9A F0 DE give
  // 0x123456789ABCDEF0, so GUIDs sort as their printed text does.
  return uint64_t{Common::GetLE32(g.data())} << 32 | uint64_t{Common::GetLE16(g.data() + 4)} << 16 |
         Common::GetLE16(g.data() + 6);
}
// The last eight bytes count in stored order, byte 8 being the most significant.
uint64_t GuidLow(const std::array<uint8_t, 16>& g) {
  uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = v << 8 | g[i];
  return v;
}
bool GuidLess(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  const uint64_t ah = GuidHigh(a), bh = GuidHigh(b);
  return ah != bh ? ah < bh : GuidLow(a) < GuidLow(b);
}

// MBR records sort before GPT ones. Within a style only the fields valid for it are compared,
// because the others hold the same bytes read another way. Path and data source id stay out of it:
// two archives on one partition compare equal and so share one mount.
struct CompareWimLocation {
  bool operator()(const Wim::OverlayRecord& a, const Wim::OverlayRecord& b) const {
    if (a.IsMbrStyle != b.IsMbrStyle) return a.IsMbrStyle;
    if (a.IsMbrStyle) {
      if (a.DiskSignature != b.DiskSignature) return a.DiskSignature < b.DiskSignature;
      return a.PartitionOffset < b.PartitionOffset;
    }
    if (a.DiskGuid != b.DiskGuid) return GuidLess(a.DiskGuid, b.DiskGuid);
    return GuidLess(a.PartitionGuid, b.PartitionGuid);
  }
};

using SharedRoot = std::shared_ptr<rio_dir>;

// One block per volume, held by the root's resolver and by those of the directories opened below
// it. It goes away with the last of them.
struct WimbootResolverImpl {
  // Filled at the first pointer file whose archive is not yet known; empty until then.
  std::vector<Wim::OverlayRecord> records;
  // Mounts before archives: an archive's file goes before its partition.
  std::map<Wim::OverlayRecord, std::pair<SharedRoot, Common::Error>, CompareWimLocation> mounts;
  // Keyed by data source id. The value holds the opened part, or the error that opening it gave.
  std::map<uint64_t, std::pair<boost::shared_ptr<Wim::ArchivePart>, Common::Error>> archives;
  // Once this is a failure, later lookups return it wrapped and do not read the overlay again.
  Common::Error overlayError;
  WimbootCounts counts;
};

// A GPT record is found by its partition GUID alone, an MBR record by disk signature and then by
// start. A search that reports no error but finds nothing counts as a failure too. The out pointer
// must come in null, since the MBR branch tests it to see whether a partition was found.
Common::Error FindWimPartition(const DiskScope& scope, const Wim::OverlayRecord& record,
                               boost::shared_ptr<partition_info>& out) {
  if (!record.IsMbrStyle) {
    Common::Error e = FindPartitionByGuid(scope, Common::Guid::FromBytes(record.PartitionGuid.data()), out);
    if (e.Failed() || !out)
      return Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoPartitionByGuid, 4593, e);
    return Common::NoError;
  }
  boost::shared_ptr<disk_info> disk;
  Common::Error e = FindDiskByNtSignature(scope, record.DiskSignature, disk);
  if (e.Failed() || !disk) return Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoDiskBySignature, 4592, e);
  // The overlay counts the start in bytes; the disk finds partitions by
  // their first sector.
  const uint32_t sector = disk->get_sector_size() != 0 ? disk->get_sector_size() : 512;
  // A start of 1048576 bytes is sector 2048 with 512-byte sectors and sector 256 with 4096-byte
  // ones. A start that is no multiple of the sector size matches nothing, rather than being
  // rounded to a neighbour.
  if (record.PartitionOffset % sector == 0) out = disk->find_partition_by_start(record.PartitionOffset / sector);
  if (!out) return Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoPartitionByOffset, 4594, Common::Error());
  return Common::NoError;
}

// Gets the partition from the mount cache or mounts it, opens the archive file there and files the
// result under the record's data source id. Failures are kept at different depths: a failed mount
// stays in mounts and a part that does not open stays in archives, but a file that cannot be
// opened is stored nowhere and is tried again next time.
Common::Error OpenWimArchive(WimbootResolverImpl& impl, const boost::shared_ptr<disk_info>& disk,
                             const Wim::OverlayRecord& record) {
  SharedRoot root;
  const auto mounted = impl.mounts.find(record);
  if (mounted != impl.mounts.end()) {
    if (mounted->second.second.Failed()) return mounted->second.second;
    root = mounted->second.first;
  } else {
    Common::Error e;
    boost::shared_ptr<partition_info> partition;
    const DiskScope scope{disk ? disk->get_computer() : boost::shared_ptr<computer_info>(),
                          disk ? disk->get_container() : boost::shared_ptr<disk_identifier>()};
    // Without a disk there is no computer to search, which is reported like a disk that was not
    // found.
    Common::Error found = scope.computer ? FindWimPartition(scope, record, partition)
                                         : Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoDiskBySignature, 4592,
                                                   Common::Error());
    if (found.Failed()) {
      e = Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoPartitionInfo, 4598, found);
    } else {
      rio_dir* opened = partition->mount();
      if (opened == nullptr) {
        e = Wrapped(COMMON_LINE_TAG, WimbootCodes::kMountFailed, 4599, Common::Error());
      } else {
        ++impl.counts.partitionsMounted;
        // The deleter dismounts the partition when its last holder lets go, be it the cache or an
        // archive file still open.
        root.reset(opened, &UnmountRoot);
      }
    }
    // A failure is stored as well, with a null root, so the same partition is not tried again for
    // the next file.
    impl.mounts.emplace(record, std::make_pair(root, e));
    if (e.Failed()) return e;
  }
  // The overlay writes the path the Windows way; the partition's own
  // separator reaches it on any tree.
  std::u16string path = record.WimPath;
  // With '/' as separator, "\Images\a.wim" becomes "/Images/a.wim", and the loop below then strips
  // the front to "Images/a.wim", a path relative to the root.
  for (char16_t& c : path)
    if (c == u'\\' || c == u'/') c = root->GetSeparator();
  while (!path.empty() && path[0] == root->GetSeparator()) path.erase(0, 1);
  ri_file* file = root->OpenFile(path.c_str(), true);
  if (file == nullptr) {
    Common::Error why = root->TakeError();
    return Wrapped(COMMON_LINE_TAG, WimbootCodes::kArchiveOpenFailed, 4602, why);
  }
  ++impl.counts.archivesOpened;
  // The file keeps its partition mounted for as long as it is open.
  boost::shared_ptr<ri_file> shared(file, [root](ri_file* f) { delete f; });
  boost::shared_ptr<Wim::ArchivePart> part;
  Common::Error e = Wim::OpenArchivePart(shared, part);
  if (e.Failed()) e = Wrapped(COMMON_LINE_TAG, WimbootCodes::kArchiveOpenFailed, 4602, e);
  impl.archives[record.DataSourceId] = std::make_pair(part, e);
  return e;
}

// Forwards to the wrapped directory and steps in where a file or directory is opened. The forms by
// identifier go through an iterator and those by iterator through the name, so the pointer check
// sits in the name forms alone.
class WimbootResolver : public rio_dir_delegate {
 public:
  WimbootResolver(rio_dir* target, boost::shared_ptr<disk_info> disk, std::shared_ptr<WimbootResolverImpl> impl)
      : rio_dir_delegate(target), disk_(std::move(disk)), impl_(std::move(impl)) {
    TakeTargetError();
  }

  const WimbootResolverImpl& Impl() const { return *impl_; }

  // Three outcomes: an error gives null, a stream from the archive is returned, and neither means
  // an ordinary file, which the wrapped directory opens. noLock matters only in that last case.
  ri_file* OpenFile(const char16_t* name, bool noLock) override {
    ri_file* served = nullptr;
    Common::Error e = ResolveWimBackedFile(name, served);
    if (e.Failed()) {
      ReplaceError(e);
      return nullptr;
    }
    if (served != nullptr) {
      // Clears what an earlier call may have left, so a successful open does not appear to have
      // failed.
      ReplaceError(Common::NoError);
      return served;
    }
    return rio_dir_delegate::OpenFile(name, noLock);
  }
  ri_file* OpenFileAt(const iterator* entry, bool noLock) override {
    return ByEntry<ri_file>(entry, [&](const char16_t* name) { return OpenFile(name, noLock); });
  }
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override {
    return ById<ri_file>(id, [&](const iterator* entry) { return OpenFileAt(entry, noLock); });
  }

  rio_dir* OpenDirectory(const char16_t* name) override { return Wrap(rio_dir_delegate::OpenDirectory(name)); }
  rio_dir* OpenDirectoryAt(const iterator* entry) override { return Wrap(rio_dir_delegate::OpenDirectoryAt(entry)); }
  rio_dir* OpenDirectoryById(const file_identifier* id) override {
    return Wrap(rio_dir_delegate::OpenDirectoryById(id));
  }
  // Overriding this form hides the base class's others of the same name; the using declaration
  // makes them visible again.
  rio_dir* OpenDirectoryPath(const char16_t** path) override { return Wrap(rio_dir_delegate::OpenDirectoryPath(path)); }
  using rio_dir_delegate::OpenDirectoryPath;
  rio_dir* OpenSpecialDirectory(int32_t selector) override {
    return Wrap(rio_dir_delegate::OpenSpecialDirectory(selector));
  }

  // A request begins with its 32-bit code. "BKUP" is refused with the code that ReadWimOverlay
  // takes for an unsupported request; the rest, a null request included, goes to the wrapped
  // directory.
  void Control(void* request) override {
    if (request != nullptr && *static_cast<const uint32_t*>(request) == ControlCode('B', 'K', 'U', 'P')) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      return;
    }
    rio_dir_delegate::Control(request);
  }

  // On a pointer file IsWritableEntry has already set the error, so null is all that is left to
  // return.
  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override {
    return IsWritableEntry(name) ? rio_dir_delegate::OpenFileForWrite(name, noLock) : nullptr;
  }
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) override {
    return ByEntry<ro_file>(entry, [&](const char16_t* name) { return OpenFileForWrite(name, noLock); });
  }
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override {
    return ById<ro_file>(id, [&](const iterator* entry) { return OpenFileForWrite(entry, noLock); });
  }
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override {
    return IsWritableEntry(name) ? rio_dir_delegate::OpenFileReadWrite(name, noLock) : nullptr;
  }
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) override {
    return ByEntry<rio_file>(entry, [&](const char16_t* name) { return OpenFileReadWrite(name, noLock); });
  }
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override {
    return ById<rio_file>(id, [&](const iterator* entry) { return OpenFileReadWrite(entry, noLock); });
  }

 private:
  // Passing on disk_ and impl_ lets pointer files further down use the same caches. Null stays
  // null, so a failed open is not hidden behind a wrapper.
  rio_dir* Wrap(rio_dir* opened) {
    if (opened == nullptr) return nullptr;
    return new WimbootResolver(opened, disk_, impl_);
  }

  // The name form over a usable iterator's name; otherwise 0x40007 and null.
  template <class R, class ByName>
  R* ByEntry(const iterator* entry, ByName byName) {
    const char16_t* name = entry && !entry->HasError() ? const_cast<iterator*>(entry)->GetName() : nullptr;
    if (name != nullptr) return byName(name);
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  // The iterator form over the target's entry of that identifier.
  template <class R, class ByIterator>
  R* ById(const file_identifier* id, ByIterator byIterator) {
    // The iterator is owned here and outlives the call to byIterator, which takes the name from
    // it. A null id ends like an unknown one.
    std::unique_ptr<iterator> entry(id ? Target()->GetEntryIteratorById(id) : nullptr);
    Target()->TakeError();
    if (entry) return byIterator(entry.get());
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }

  // The entry's reparse data when it is a WIMBoot pointer file; the
  // target's error is dropped either way.
  bool PointerData(const char16_t* name, std::vector<uint8_t>& data) {
    data.assign(kReparseBufferSize, 0);
    ReparseDataRequest request{ControlCode('R', 'E', 'P', 'P'), 0, name, data.data(), kReparseBufferSize, 0};
    Target()->Control(&request);
    const Common::Error e = Target()->TakeError();
    // Any failure means "not a pointer file", so the normal open goes ahead and reports its own
    // error. The upper bound keeps the resize below from adding bytes that were never fetched.
    if (e.Failed() || request.length < kWimbootReparseMinimum || request.length > kReparseBufferSize) return false;
    data.resize(request.length);
    return Common::GetLE32(data.data()) == kWimbootReparseTag;
  }

  // Answers false only for a pointer file, and then leaves the read-only error behind for the
  // caller.
  bool IsWritableEntry(const char16_t* name) {
    std::vector<uint8_t> data;
    if (!PointerData(name, data)) return true;
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly));
    return false;
  }

  // Success with a null out means the name is no pointer file. On a pointer file the result is
  // either a new stream in out or an error.
  Common::Error ResolveWimBackedFile(const char16_t* name, ri_file*& out) {
    out = nullptr;
    std::vector<uint8_t> data;
    if (!PointerData(name, data)) return Common::NoError;
    const uint64_t id = Common::GetLE64(data.data() + kDataSourceAt);
    WimbootResolverImpl& impl = *impl_;
    // A known archive needs neither the overlay nor its partition looked up again.
    auto known = impl.archives.find(id);
    if (known == impl.archives.end()) {
      if (impl.overlayError.Failed())
        return Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoLocation, 4597, impl.overlayError);
      if (impl.records.empty()) {
        ++impl.counts.overlayReads;
        impl.overlayError = Wim::ReadOverlayRecords(*Target(), impl.records);
        // The outcome is already in overlayError; what is left on the wrapped directory would
        // otherwise show up in a later call.
        Target()->TakeError();
        if (impl.overlayError.Failed())
          return Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoLocation, 4597, impl.overlayError);
      }
      const Wim::OverlayRecord* record = nullptr;
      // Should two records carry the same id, the first one is used.
      for (const Wim::OverlayRecord& r : impl.records)
        if (r.DataSourceId == id) {
          record = &r;
          break;
        }
      if (record == nullptr)
        return Wrapped(COMMON_LINE_TAG, WimbootCodes::kNoLocation, 4597,
                       Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
      Common::Error e = OpenWimArchive(impl, disk_, *record);
      if (e.Failed()) return e;
      // OpenWimArchive has filed its result under this id, so the iterator is fetched anew.
      known = impl.archives.find(id);
      if (known == impl.archives.end()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    }
    // A cached error was wrapped when it was stored and is returned as it is.
    if (known->second.second.Failed()) return known->second.second;
    Wim::ArchivePart& part = *known->second.first;
    Wim::ResourceLocation location;
    Common::Error e = part.FindResource(data.data() + kHashAt, location);
    ri_file* stream = nullptr;
    if (!e.Failed()) e = Wim::OpenResource(part.File(), part.GetHeader(), location, stream);
    if (e.Failed()) return Wrapped(COMMON_LINE_TAG, WimbootCodes::kResourceOpenFailed, 4603, e);
    out = stream;
    return Common::NoError;
  }

  boost::shared_ptr<disk_info> disk_;
  std::shared_ptr<WimbootResolverImpl> impl_;
};

}  // namespace

// The dismount request has to go out before the delete, while the root can still take it. A
// resolver passes it on to the directory it wraps. Null is accepted, and the signature suits a
// smart pointer's deleter.
void UnmountRoot(rio_dir* root) {
  if (root == nullptr) return;
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root->Control(request);
  delete root;
}

// The path call moves rest forward over what it has walked. A full walk leaves "WimOverlay.dat";
// one that stopped at the root would still have the folder name in front and fail the comparison.
// Errors are dropped along the way, since failing to look counts as not there.
bool HasWimOverlay(i_dir& directory) {
  const char16_t* rest = Wim::kOverlayPath;
  std::unique_ptr<ri_dir> parent(directory.OpenDirectoryPath(&rest));
  directory.TakeError();
  // A walk that stopped short leaves a separator in what is left.
  if (!parent || rest == nullptr || std::u16string(rest) != u"WimOverlay.dat") return false;
  std::unique_ptr<i_dir::iterator> entry(parent->GetEntryIterator(rest));
  parent->TakeError();
  return entry && !entry->HasError();
}

// Tests just for the presence of the overlay; its contents are read later, so a damaged one shows
// up when a pointer file is opened. The partition's disk goes along because the search for archive
// partitions starts from it.
rio_dir* CreateWimbootResolver(const boost::shared_ptr<partition_info>& partition) {
  if (!partition) return nullptr;
  rio_dir* root = partition->mount();
  if (root == nullptr) return nullptr;
  if (!HasWimOverlay(*root)) return root;
  return new WimbootResolver(root, partition->get_disk(), std::make_shared<WimbootResolverImpl>());
}

bool IsWimbootResolver(rio_dir* directory) { return dynamic_cast<WimbootResolver*>(directory) != nullptr; }

// The counts belong to the shared block, so a directory below the root reports the same numbers as
// the root.
WimbootCounts GetWimbootCounts(rio_dir* directory) {
  auto* resolver = dynamic_cast<WimbootResolver*>(directory);
  return resolver ? resolver->Impl().counts : WimbootCounts();
}

}  // namespace qir
