#include "fsdrivers/ntfs/ntfs_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_object_indexes.h"
#include "fsdrivers/ntfs/ntfs_security_store.h"
#include "resizer/ntfs/ntfs_logfile.h"

namespace ntfs {

namespace {

constexpr uint64_t kLogFileRecord = 2;
constexpr uint64_t kVolumeRecord = 3;
constexpr uint64_t kAttrDefRecord = 4;
constexpr uint64_t kUpcaseRecord = 10;

constexpr uint32_t Code4(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Aligned scratch for reads into buffers the device may not take.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t bytes, size_t alignment)
      : data(static_cast<uint8_t*>(std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment))) {
    if (!data) throw std::bad_alloc();
  }
  ~AlignedBuffer() { std::free(data); }
  uint8_t* data;
};

}  // namespace

// The read layer's view of the volume: every byte goes through the
// driver's block cache and its write classes.
class NTFSDriver::DriverVolume : public ClusterSource {
 public:
  DriverVolume(NTFSDriver& driver, const VolumeGeometry& g) : driver_(driver) { geometry_ = g; }

  void ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) override {
    const VolumeGeometry& g = geometry_;
    if (lcn >= g.clusterCount || count > g.clusterCount - lcn) NTFS_CORRUPTED();
    const uint64_t per = g.clusterSize / g.sectorSize;
    ReadSectors(lcn * per, count * per, out);
  }
  void ReadSectors(uint64_t sector, uint64_t count, uint8_t* out) override {
    if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) NTFS_CORRUPTED();
    if (count == 0) return;
    const uint32_t s = geometry_.sectorSize;
    if (reinterpret_cast<uintptr_t>(out) % s == 0) return driver_.ReadSectors(out, sector, count);
    // Bounded pieces keep the scratch small whatever the request.
    const uint64_t piece = 256;
    AlignedBuffer scratch(static_cast<size_t>(std::min(count, piece) * s), s);
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min(piece, count - done);
      driver_.ReadSectors(scratch.data, sector + done, n);
      std::memcpy(out + done * s, scratch.data, static_cast<size_t>(n * s));
      done += n;
    }
  }
  void WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in) override {
    driver_.CheckWritable();
    driver_.ResetLogFile();
    if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) NTFS_CORRUPTED();
    driver_.StoreSectors(sector, count, in);
  }
  void Flush() override {
    driver_.CheckWritable();
    driver_.Barrier();
  }
  uint32_t WriteClass() const override { return driver_.CurrentWriteClass(); }
  void SetWriteClass(uint32_t writeClass) override { driver_.SetWriteClass(writeClass); }

 private:
  NTFSDriver& driver_;
};

// What an NTFS boot sector shows before anything else is read; only its
// first 512 bytes are looked at.
bool HasNtfsSignature(const uint8_t* b, uint32_t sectorSize) noexcept {
  return sectorSize >= 512 && Common::GetLE16(b + 0x1FE) == 0xAA55 && std::memcmp(b + 3, "NTFS    ", 8) == 0;
}

VolumeGeometry CheckBootSector(const uint8_t* b, uint32_t sectorSize, uint64_t regionSectors) {
  if (!HasNtfsSignature(b, sectorSize)) NTFS_CORRUPTED();
  const uint8_t spc = b[0x0D];
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) NTFS_CORRUPTED();
  const uint64_t mft = Common::GetLE64(b + 0x30), mirror = Common::GetLE64(b + 0x38);
  if (mft == 0 || mirror == 0 || mft == mirror) NTFS_CORRUPTED();
  const int8_t record = static_cast<int8_t>(b[0x40]);
  if (!(record >= 1 || (record >= -16 && record <= -9))) NTFS_CORRUPTED();
  // An index buffer must be a whole number of sectors, at least one, and
  // fit in 32 bits.
  const int8_t index = static_cast<int8_t>(b[0x44]);
  if (index == 0) NTFS_CORRUPTED();
  const uint64_t cluster = uint64_t{sectorSize} * spc;
  uint64_t indexBytes;
  if (index > 0) {
    indexBytes = uint64_t(index) * cluster;
  } else {
    if (index < -31) NTFS_CORRUPTED();
    indexBytes = uint64_t{1} << -index;
  }
  if (indexBytes < sectorSize || indexBytes % sectorSize != 0 || indexBytes > 0xFFFFFFFFull) NTFS_CORRUPTED();
  const uint64_t total = Common::GetLE64(b + 0x28);
  if (total / spc * spc > regionSectors) NTFS_CORRUPTED();
  // The rest (sizes the read layer handles, both tables inside the volume).
  return ParseBootSector(b, sectorSize);
}

NTFSDriver::NTFSDriver(Fdisk::SimpleDisk* disk, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
                       const uint8_t* bootSector, const uint8_t* visibility, uint32_t visibilityBits)
    : FileSystemDriverWindows(disk, firstSector, sectorCount, cacheKey),
      visibility_(visibility),
      visibilityBits_(visibility ? visibilityBits : 0) {
  try {
    Mount(bootSector);
  } catch (...) {
    openFiles_.clear();
    records_.clear();
    mft_.reset();
    throw;
  }
}

NTFSDriver::~NTFSDriver() {
  DestroyOpenObjects();
  try {
    if (!readOnly_) EndBatch();
  } catch (const Common::Error&) {
    // Nobody is left to be told; the volume stays as the last sync left it.
  }
  openFiles_.clear();
  reparses_.reset();
  objectIds_.reset();
  secure_.reset();
  records_.clear();
  mft_.reset();
}

FileSystemMountHandler* NTFSDriver::Create(Fdisk::SimpleDisk* disk, uint64_t firstSector, uint64_t sectorCount,
                                           uint32_t cacheKey, const uint8_t* bootSector, const uint8_t* visibility,
                                           uint32_t visibilityBits) {
  // A given sector that is no NTFS boot sector is declined before a driver
  // and its caches are built for it.
  if (bootSector && !HasNtfsSignature(bootSector, disk->GetSectorSize())) return nullptr;
  return MakeDriverOrNull<NTFSDriver>(disk, firstSector, sectorCount, cacheKey, bootSector, visibility,
                                      visibilityBits);
}

void NTFSDriver::Mount(const uint8_t* given) {
  const uint32_t s = SectorSize();
  if (s < 512) NTFS_CORRUPTED();
  std::vector<uint8_t> boot(s);
  if (given) {
    std::memcpy(boot.data(), given, 512);
  } else {
    BlockRef block = GetBlock(0, 1, false);
    std::memcpy(boot.data(), block.Data(), s);
    block.Reset();
    DiscardCachedBlock(0);
  }
  const VolumeGeometry g = CheckBootSector(boot.data(), s, SectorCount());
  volume_.reset(new DriverVolume(*this, g));
  const uint32_t unit = std::min({g.recordSize, g.clusterSize, g.indexBlockSize});
  blockSectors_ = std::max<uint32_t>(unit, s) / s;
  // Records and index buffers hold several blocks; each lands whole.
  SetJoinedWrites(true);
  // Bits being set name no cluster's contents: they may land beside file data.
  SetClassesBesideDirectWrites(kClassNewBits + 1);
  mft_ = std::make_unique<Mft>(*volume_);
  {
    FileRecord definitions(*mft_, kAttrDefRecord);
    attributeDefinitions_.Load(definitions, *volume_);
    FileRecord upcase(*mft_, kUpcaseRecord);
    upcase_.Load(upcase, *volume_);
  }
  FileRecord volumeFile(*mft_, kVolumeRecord);
  auto information = volumeFile.GetAttribute(kAttrVolumeInformation, u"");
  if (!information) NTFS_CORRUPTED();
  uint8_t info[12] = {};
  if (information->Read(*volume_, 0, info, sizeof info) != sizeof info) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
  version_ = static_cast<uint16_t>(info[8] << 8 | info[9]);
  const bool dirty = (Common::GetLE16(info + 10) & kVolumeDirty) != 0;
  // Windows replays an unclean log at its next mount; a change made before
  // that would be overwritten or would break the replay.
  readOnly_ = dirty || !LogIsClean();
}

bool NTFSDriver::LogIsClean() {
  try {
    FileRecord log(*mft_, kLogFileRecord);
    auto data = log.GetAttribute(kAttrData, u"");
    if (!data) return false;
    return resizer::ntfs::IsLogClean(data->Size(), SectorSize(), [&](uint8_t* out, uint32_t bytes) {
      if (data->Read(*volume_, 0, out, bytes) != bytes) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
    });
  } catch (const Common::Error&) {
    // What cannot be read may still hold transactions.
    return false;
  }
}

// How the changes of a batch share one sync. Each change writes in classes
// (volume.h) and puts barriers where what follows needs what came before.
// Inside a batch a barrier syncs nothing; instead:
// - a block is dirty in one class only: a write in another class to a
//   block still dirty syncs first, so no block lands later than what
//   depends on its earlier content nor earlier than its newest change needs
//   (an index buffer only gaining, then losing entries moves up: see below);
// - after a barrier of the change, a write in a class below the highest one
//   the change wrote before it (or in that class, to other blocks than those
//   it wrote there) syncs first; file data and clusters nothing names
//   (kClassThrough) follow nothing and go straight to the device, and
//   bits set follow nothing either (early, they only leak), nor does an
//   index's growth by empty buffers (kClassAhead: its record mapping them
//   and their bits), nor a new index buffer (kClassIndexFresh): nothing
//   reaches it before the node naming it, which comes later and in a
//   higher class, and it takes a buffer no tree named before;
// - bits set after bits were cleared or records released sync first, so
//   nothing freed in the batch is taken again before its release lands;
// - between changes the classes alone keep the order: whatever a later
//   change names (a record, its clusters) lies in a lower class than what
//   names it (the index entry, the record). Batches are for changes that
//   add (put): nothing else frees an index buffer that a later change of
//   the batch could take again.
// A sync, whether asked for or forced by the cache's budget, writes every
// class in order, so any cut leaves each change at one of its barriers.
void NTFSDriver::BeginBatch() noexcept {
  if (readOnly_) return;
  batching_ = true;
  // Each growth of the table is a few syncs: a batch grows it in big steps.
  mft_->SetGrowthAhead(1024);
}

void NTFSDriver::ForgetOrderingPoints() noexcept {
  top_ = barrier_ = -1;
  topBlocks_.clear();
  barrierBlocks_.clear();
}

void NTFSDriver::SyncNow() {
  RunSync();
  ForgetOrderingPoints();
  freed_ = false;
}

void NTFSDriver::BeginChange() {
  if (!batching_) return SyncNow();
  ForgetOrderingPoints();
}

void NTFSDriver::Barrier() {
  if (!batching_) return SyncNow();
  barrier_ = top_;
  barrierBlocks_ = topBlocks_;
}

void NTFSDriver::FlushOpenFiles() {
  FileSystemDriver::FlushOpenFiles();
  InsertAllHeldNames();
}

void NTFSDriver::FlushAll() {
  // Inside a batch a flush is one more ordering point; its end syncs.
  if (batching_) return FlushOpenFiles();
  FileSystemDriver::FlushAll();
}

uint16_t NTFSDriver::SequenceOf(uint64_t record) { return RecordSequence(mft_->Record(record)->data()); }

void NTFSDriver::ReserveIndexBuffers(uint64_t record, const std::u16string& name, uint64_t first, uint64_t count) {
  if (!batching_ || count == 0) return;
  Reserve& reserve = reservedBuffers_[{record, name}];
  const uint16_t sequence = SequenceOf(record);
  if (reserve.sequence != sequence) reserve.buffers.clear();
  reserve.sequence = sequence;
  for (uint64_t i = first; i < first + count; ++i) reserve.buffers.insert(i);
}

bool NTFSDriver::TakeReservedIndexBuffer(uint64_t record, const std::u16string& name, uint64_t* buffer) {
  const auto it = reservedBuffers_.find({record, name});
  if (!batching_ || it == reservedBuffers_.end() || it->second.buffers.empty()) return false;
  if (it->second.sequence != SequenceOf(record)) {
    reservedBuffers_.erase(it);
    return false;
  }
  *buffer = *it->second.buffers.begin();
  it->second.buffers.erase(it->second.buffers.begin());
  return true;
}

void NTFSDriver::ExpectEntries(uint64_t record, uint64_t count) {
  if (!batching_) return;
  expected_[record].remaining = count;
}

void NTFSDriver::EntryAdded(uint64_t record, uint64_t bytes) noexcept {
  const auto it = expected_.find(record);
  if (it == expected_.end()) return;
  Expected& e = it->second;
  if (e.remaining > 0) --e.remaining;
  ++e.added;
  e.bytes += bytes;
}

uint64_t NTFSDriver::ExpectedEntryBytes(uint64_t record) const noexcept {
  const auto it = expected_.find(record);
  if (!batching_ || it == expected_.end() || it->second.added == 0) return 0;
  return it->second.remaining * (it->second.bytes / it->second.added);
}

void NTFSDriver::ReleaseReservedIndexBuffers() noexcept {
  std::map<std::pair<uint64_t, std::u16string>, Reserve> reserved;
  reserved.swap(reservedBuffers_);
  for (const auto& [index, reserve] : reserved) {
    const std::set<uint64_t>& buffers = reserve.buffers;
    if (buffers.empty()) continue;
    try {
      const RecordBytes r = mft_->Record(index.first);
      if (RecordSequence(r->data()) != reserve.sequence || !(RecordFlags(r->data()) & kRecordInUse)) continue;
      AttributeWriter writer(*mft_, mft_->Clusters(), index.first, kAttrBitmap, index.second);
      const uint64_t from = *buffers.begin() / 8, to = *buffers.rbegin() / 8 + 1;
      if (to > writer.Size()) continue;
      std::vector<uint8_t> bits(static_cast<size_t>(to - from));
      if (writer.Value().Read(*volume_, from, bits.data(), static_cast<uint32_t>(bits.size())) != bits.size())
        continue;
      for (uint64_t i : buffers) bits[i / 8 - from] = static_cast<uint8_t>(bits[i / 8 - from] & ~(1u << (i % 8)));
      // Nothing ever named these buffers: their bits may go in any class;
      // the index's own keeps a record or bitmap dirty from a split in one.
      WriteClassScope scope(*volume_, kClassIndex);
      writer.Write(from, bits.data(), static_cast<uint32_t>(bits.size()));
      IndexChanged(index.first);
    } catch (const Common::Error&) {
      // The buffers stay marked: leaked, never named.
    }
  }
}

void NTFSDriver::EndBatch() {
  if (!batching_) return FlushAll();
  InsertAllHeldNames();
  ForgetOrderingPoints();
  ReleaseReservedIndexBuffers();
  expected_.clear();
  batching_ = false;
  ForgetOrderingPoints();
  freed_ = false;
  mft_->SetGrowthAhead(0);
  FileSystemDriver::FlushAll();
}

void NTFSDriver::StoreSectors(uint64_t sector, uint64_t count, const uint8_t* in) {
  if (count == 0) return;
  // Alone, a change writes straight to the device, each write known to
  // have failed or not when it returns, and orders them by its barriers.
  const bool through = (writeClass_ & kClassThrough) != 0;
  const bool ahead = (writeClass_ & kClassAhead) != 0;
  uint32_t c = through ? kClassData : writeClass_ & ~uint32_t{kClassAhead};
  if (!batching_) return WriteBlocks(in, sector, count, c);
  const uint64_t unit = blockSectors_;
  const uint64_t first = sector / unit * unit, end = sector + count;
  if (c == kClassIndex || c == kClassIndexLosing) {
    // A new buffer not landed yet takes its later changes in its own class:
    // the records its entries name land before it, the node naming it
    // after, and until that node lands no tree reaches it, so nothing else
    // waits on its entries.
    bool fresh = true;
    for (uint64_t b = first; b < end && fresh; b += unit) {
      bool dirty = false;
      uint32_t pending = 0;
      fresh = IsCached(b, &dirty, nullptr, &pending) && dirty && pending == kClassIndexFresh;
    }
    if (fresh) c = kClassIndexFresh;
  }
  if (!through && !ahead && c != kClassNewBits && c != kClassData && c != kClassIndexFresh && barrier_ >= 0) {
    bool after = c > barrier_;
    // In the barrier's class only blocks it already covers (a record
    // rewritten, beside its mirror copy) may follow without a sync.
    if (c == barrier_) {
      after = true;
      for (uint64_t b = first; b < end && after; b += unit) after = barrierBlocks_.count(b) != 0;
    }
    if (!after) SyncNow();
  }
  if (c == kClassNewBits && freed_) SyncNow();
  // Every block of the write cached first (read when only partly written),
  // so that the write lands whole with its class.
  std::vector<BlockRef> held;
  std::vector<uint64_t> fresh;
  auto forgetFresh = [&]() noexcept {
    held.clear();
    for (uint64_t b : fresh) DiscardCachedBlock(b);
  };
  if (!through) {
    held.reserve(static_cast<size_t>((end - first + unit - 1) / unit));
    try {
      for (uint64_t b = first; b < end; b += unit) {
        // The first write of a mount rewrites a sector of the old bytes to
        // learn whether the device takes writes: those must be there.
        const bool whole = storedOnce_ && b >= sector && b + unit <= end;
        if (whole && !IsCached(b)) fresh.push_back(b);
        held.push_back(GetBlock(b, unit, whole));
      }
    } catch (...) {
      forgetFresh();
      throw;
    }
  }
  bool other = false;
  for (uint64_t b = first; b < end && !other; b += unit) {
    bool dirty = false;
    uint32_t pending = 0;
    // An index buffer gaining entries may lose some later in the batch: no
    // pending write waits on its entries (a parent names a new buffer only
    // once that buffer has landed whole), so it may land later.
    // Empty buffers grown ahead go straight to the device; one a cached
    // block held lands as cluster data before the bits marking it, and a
    // new buffer over it waits for it.
    if (IsCached(b, &dirty, nullptr, &pending))
      other = dirty && pending != c && !(pending == kClassIndex && c == kClassIndexLosing);
  }
  try {
    if (other) SyncNow();
    WriteBlocks(in, sector, count, c);
  } catch (...) {
    // Blocks made for the write and never filled must not be read later.
    forgetFresh();
    throw;
  }
  storedOnce_ = true;
  held.clear();
  if (c == kClassFreedBits || c == kClassReleased) freed_ = true;
  if (through) return;
  if (static_cast<int64_t>(c) > top_) {
    top_ = c;
    topBlocks_.clear();
  }
  if (static_cast<int64_t>(c) == top_)
    for (uint64_t b = first; b < end; b += unit) topBlocks_.insert(b);
}

void NTFSDriver::CheckWritable() const {
  if (readOnly_) Throw(COMMON_LINE_TAG, Common::kErrReadOnly);
}

void NTFSDriver::GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) {
  const uint64_t bytes = mft_->Clusters().GetFreeCount() * Geometry().clusterSize;
  if (total) *total = Geometry().sectorCount * SectorSize();
  if (free) *free = bytes;
  if (available) *available = bytes;
}

void NTFSDriver::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  FileRecord volumeFile(*mft_, kVolumeRecord);
  auto name = volumeFile.GetAttribute(kAttrVolumeName, u"");
  if (!name) return;
  const uint32_t capacity = (size - 1) * 2;
  std::vector<uint8_t> bytes(capacity);
  const uint32_t got = capacity ? name->Read(*volume_, 0, bytes.data(), capacity) : 0;
  uint32_t units = got / 2;
  for (uint32_t i = 0; i < units; ++i) buffer[i] = static_cast<char16_t>(Common::GetLE16(bytes.data() + 2 * i));
  buffer[units] = 0;
}

int32_t NTFSDriver::CompareNames(const file_identifier* first, const file_identifier* second) {
  const std::u16string a = first->GetName(), b = second->GetName();
  // Names longer than a key holds compare as the key would keep them.
  return ntfs::CompareNames(upcase_, a.data(), static_cast<uint32_t>(a.size() & 0xFF), b.data(),
                      static_cast<uint32_t>(b.size() & 0xFF), false);
}

void NTFSDriver::NormalizeName(std::u16string& name) {
  for (char16_t& c : name)
    if (c < upcase_.Count()) c = static_cast<char16_t>(upcase_[c]);
}

void NTFSDriver::Control(uint32_t* request) {
  if (request && request[0] == Code4('B', 'T', 'C', 'H')) {
    BeginBatch();
    return;
  }
  if (request && request[0] == Code4('D', 'M', 'N', 'T') && batching_) {
    EndBatch();
    return;
  }
  if (request && request[0] == Code4('S', 'Y', 'P', 'R')) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(request);
    if (bytes[4] != 0) {
      hideSystem_ = bytes[5];
      request[2] = bytes[5];
    } else {
      bytes[5] = hideSystem_;
      request[2] = 1;
    }
    return;
  }
  FileSystemDriver::Control(request);
}

FileSystemDriver::DirectoryObject* NTFSDriver::OpenDirectoryObject(uint64_t id) {
  return new NTFSDirectory(this, id);
}

bool NTFSDriver::RecordHeld(uint64_t record) const noexcept {
  const auto it = records_.find(record);
  return it != records_.end() && !it->second.expired();
}

bool NTFSDriver::RecordPinned(uint64_t record) const noexcept {
  const auto it = records_.find(record);
  if (it == records_.end()) return false;
  const long holders = it->second.use_count();
  long files = 0;
  for (const auto& [reference, file] : openFiles_)
    if (RecordNumberOf(reference) == record && file) ++files;
  // A directory object nothing uses only has to read its index again; one
  // with a listing or a call under way keeps the record as it is.
  const auto [first, last] = directories_.equal_range(record);
  for (auto d = first; d != last; ++d)
    if (d->second->Uses() == 0) ++files;
  return holders > files;
}

void NTFSDriver::RecordsReshaped(uint64_t record) noexcept {
  const auto it = records_.find(record);
  if (it == records_.end()) return;
  try {
    if (std::shared_ptr<FileRecord> held = it->second.lock()) held->ReloadList();
    for (const auto& [reference, file] : openFiles_)
      if (RecordNumberOf(reference) == record && file) file->ReloadData();
    const auto [first, last] = directories_.equal_range(record);
    // One in use may have cursors into its index: it keeps it.
    for (auto d = first; d != last; ++d)
      if (d->second->Uses() == 0) d->second->DropIndex();
  } catch (const Common::Error&) {
    // The change stands; a view that cannot be read again fails on its
    // next use.
  }
}

void NTFSDriver::IndexChanged(uint64_t record) noexcept {
  // Listings hold the index they walk and find their place in the new one.
  const auto [first, last] = directories_.equal_range(record);
  for (auto d = first; d != last; ++d) d->second->DropIndex();
  const auto it = records_.find(record);
  try {
    if (it != records_.end())
      if (std::shared_ptr<FileRecord> held = it->second.lock()) held->ReloadList();
  } catch (const Common::Error&) {
  }
}

std::shared_ptr<FileRecord> NTFSDriver::OpenFileRecord(uint64_t reference, bool checkSequence) {
  const uint64_t n = RecordNumberOf(reference);
  std::shared_ptr<FileRecord> record;
  auto it = records_.find(n);
  if (it != records_.end()) record = it->second.lock();
  if (!record) {
    record = std::make_shared<FileRecord>(*mft_, n);
    records_[n] = record;
    // Expired entries go as new ones come, so the map stays as small as
    // what is open.
    for (auto e = records_.begin(); e != records_.end();) e = e->second.expired() ? records_.erase(e) : std::next(e);
  }
  if (checkSequence) {
    const RecordBytes base = record->Base();
    if (RecordSequence(base->data()) != static_cast<uint16_t>(reference >> 48)) NTFS_CORRUPTED();
  }
  return record;
}

bool NTFSDriver::IsRecordHidden(uint64_t record) const noexcept {
  if (visibilityBits_ == 0) return false;
  if (record >= visibilityBits_) return true;
  return (visibility_[record / 8] & (1u << (record % 8))) == 0;
}

std::vector<uint8_t> NTFSDriver::GetSecurityDescriptor(uint32_t id) { return GetSecure().GetDescriptor(id); }

SecurityStore& NTFSDriver::GetSecure() {
  if (version_ < 0x0300) NTFS_CORRUPTED();
  if (!secure_) secure_ = std::make_unique<SecurityStore>(*this);
  return *secure_;
}

ObjectIdIndex& NTFSDriver::ObjectIds() {
  if (!objectIds_) objectIds_ = std::make_unique<ObjectIdIndex>(*this);
  return *objectIds_;
}

ReparseIndex& NTFSDriver::Reparses() {
  if (!reparses_) reparses_ = std::make_unique<ReparseIndex>(*this);
  return *reparses_;
}

NTFSFile* NTFSDriver::FindOpenFile(uint64_t reference) const {
  auto it = openFiles_.find(reference);
  return it == openFiles_.end() ? nullptr : it->second;
}

void NTFSDriver::RegisterOpenFile(uint64_t reference, NTFSFile* file) { openFiles_.emplace(reference, file); }

void NTFSDriver::UnregisterOpenFile(uint64_t reference, NTFSFile* file) noexcept {
  auto it = openFiles_.find(reference);
  if (it != openFiles_.end() && it->second == file) openFiles_.erase(it);
}

void NTFSDriver::RegisterDirectory(uint64_t record, NTFSDirectory* directory) {
  directories_.emplace(record, directory);
}

void NTFSDriver::UnregisterDirectory(uint64_t record, NTFSDirectory* directory) noexcept {
  const auto [first, last] = directories_.equal_range(record);
  for (auto d = first; d != last; ++d)
    if (d->second == directory) {
      directories_.erase(d);
      return;
    }
}

// ---- probe row ----

FileSystemMountHandler* CreateNTFSHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                          uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                          const uint8_t* visibility, uint32_t visibilityBits) {
  return NTFSDriver::Create(device, firstSector, sectorCount, cacheKey, firstSectorBuffer, visibility,
                            visibilityBits);
}

void InstallNTFSDriver() noexcept { SetProbeFactory(ProbeRow::kNtfs, &CreateNTFSHandler); }

namespace {
const bool g_installed = (InstallNTFSDriver(), true);
}  // namespace

}  // namespace ntfs
