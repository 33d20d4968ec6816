// Change digests for incremental cloning: one MD5 per file over its record
// images (with what changes on every read, the update sequence and the last
// access times, left out), compared with the previous run's to tell which
// files' data need not be sent again; and the clusters of the metadata.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto_library.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_snapshot_check.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kDigestBytes = 16;
constexpr char16_t kBad[] = u"$Bad";
constexpr char16_t kI30[] = u"$I30";

bool Named(const uint8_t* a, const char16_t* name, uint32_t length) {
  return a[attr::kNameLength] == length && NTFSProcessor::NameEquals(a + GetLE16(a + attr::kNameOffset), length, name);
}

bool Unnamed(const uint8_t* a) { return a[attr::kNameLength] == 0; }

// Clusters a volume's own bookkeeping takes that a copy of the files
// already accounts for elsewhere: the log and the bad-cluster map.
bool CountsAsUsed(const uint8_t* a, uint32_t base) {
  const uint32_t t = GetLE32(a + attr::kType);
  if (t != type::kData) return true;
  if (base == record::kLogFile && Unnamed(a)) return false;
  if (base == record::kBadClus && Named(a, kBad, 4)) return false;
  return true;
}

bool IsMetadataStream(const uint8_t* a, uint32_t base) {
  const uint32_t t = GetLE32(a + attr::kType);
  if (t == type::kAttributeList && Unnamed(a)) return true;
  if (t == type::kIndexAllocation && Named(a, kI30, 4)) return true;
  if (t == type::kData && Unnamed(a) && (base == record::kMft || base == record::kAttrDef || base == record::kUpCase))
    return true;
  if (base == record::kSecure && (t == type::kData || t == type::kIndexAllocation || t == type::kBitmap)) return true;
  return false;
}

struct Md5Context {
  Md5Context() : context(NewContext()) {
    if (context == nullptr || Common::Crypto::DigestInitEx(context, Common::Crypto::Md5(), nullptr) != 1)
      ThrowNotEnoughMemory();
  }
  ~Md5Context() { Common::Crypto::MdCtxFree(context); }
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;
  void Update(const uint8_t* bytes, uint32_t size) {
    if (Common::Crypto::DigestUpdate(context, bytes, size) != 1)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: MD5 failed");
  }
  void Final(uint8_t* digest) {
    unsigned int size = 0;
    if (Common::Crypto::DigestFinalEx(context, digest, &size) != 1 || size != kDigestBytes)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: MD5 failed");
  }
  EVP_MD_CTX* context;

 private:
  static EVP_MD_CTX* NewContext() {
    Common::RequireCryptoLibrary(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: MD5 failed");
    return Common::Crypto::MdCtxNew();
  }
};

// The page files of the root, to leave out when asked.
class PageFileCollector : public NTFSProcessor::IndexTraverser {
 public:
  explicit PageFileCollector(std::vector<uint64_t>& files) : files_(files) {}
  void OnEntry(uint32_t, const uint8_t* entry) override {
    if ((GetLE32(entry + ie::kFlags) & ie::kLast) != 0) return;
    const uint8_t* key = entry + ie::kKey;
    const uint32_t units = key[fn::kNameLength];
    if (GetLE16(entry + ie::kKeyLength) < fn::kName + 2 * units || units > 12) return;
    char16_t name[13] = {};
    for (uint32_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(GetLE16(key + fn::kName + 2 * i));
    for (uint32_t i = 0; i < units; ++i)
      if (name[i] >= u'a' && name[i] <= u'z') name[i] = static_cast<char16_t>(name[i] - 0x20);
    if (IsUnmovableFileNameW(name, true)) files_.push_back(GetLE64(entry + ie::kReference));
  }

 private:
  std::vector<uint64_t>& files_;
};

bool Listed(const std::vector<uint64_t>& sorted, uint64_t reference) {
  return std::binary_search(sorted.begin(), sorted.end(), reference);
}

}  // namespace

// The records of one scan group and what the file being hashed collects.
struct NTFSProcessor::DigestContext {
  uint32_t first = 0;  // record of the group's first image
  uint32_t count = 0;
  const uint8_t* images = nullptr;
  Md5Context md5;
  StoredRunlist runs;
};

void NTFSProcessor::GetIncremetalHash(Bitmap& digested, uint8_t** digests, Bitmap& unchanged) {
  std::vector<uint64_t> skip = GetSnapshotList();
  std::sort(skip.begin(), skip.end());
  const bool filtering = keptRecordsOn_ != 0;
  if (!filtering) LoadMft();
  LoadMftBitmap();
  if (filtering) {
    const uint32_t end = std::min(keptRecords_.BitCount(), mftRecordCount_);
    for (uint32_t r = kSystemRecords; r < end; ++r)
      if (keptRecords_.Test(r) && !mftBitmap_.Test(r)) throw CorruptMFTBitmap(COMMON_LINE_TAG);
    usedClusters_.Reset(blockCount_);
  }
  auto kept = [&](uint32_t r) { return r < keptRecords_.BitCount() && keptRecords_.Test(r); };

  rewriteRecords_.Reset(mftRecordCount_);
  metadataClusters_.Reset(blockCount_);
  metadataClusters_.Set(0, true);
  unchanged.Reset(blockCount_);

  std::vector<uint64_t> excluded;
  if (!filtering) {
    if (excludePagefiles_ != 0) {
      FileRecord root(*this, false);
      root.Load(record::kRoot);
      AttrSet set(root);
      PageFileCollector collector(excluded);
      TraverseIndex(set, kI30, 4, collector);
    }
    if (excludedFile_ != 0) excluded.push_back(excludedFile_);
    std::sort(excluded.begin(), excluded.end());
  }

  BitmapCounter rank(digested);
  rank.Build();
  const uint8_t* oldDigests = *digests;
  Buffer fresh;
  uint32_t freshBytes = 0;

  const uint32_t inUse = CountBitsInRange(mftBitmap_.Bytes(), 0, mftRecordCount_);
  const uint32_t batch = std::max<uint32_t>(1, std::min(kBatchBytes / bytesPerRecord_, inUse));
  const uint32_t perSector = sectorSize_ > bytesPerRecord_ ? sectorSize_ / bytesPerRecord_ : 1;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, (batch + 2 * perSector) * bytesPerRecord_, sectorSize_);
  FileRecord record(*this, false);

  uint32_t r = 0;
  for (;;) {
    while (r < mftRecordCount_ && !mftBitmap_.Test(r)) ++r;
    if (r >= mftRecordCount_) break;
    uint32_t end = r + 1;
    while (end < mftRecordCount_ && end - r < batch && mftBitmap_.Test(end)) ++end;
    // Whole sectors: a sector larger than a record holds several.
    const uint32_t first = r / perSector * perSector;
    const uint32_t last = (end + perSector - 1) / perSector * perSector;
    const uint32_t stop = std::min(last, mftRecordCount_);
    if (sectorSize_ <= bytesPerRecord_)
      ReadRunSectors(buffer.data, mftRunlist_, uint64_t{first} * sectorsPerRecord_, (stop - first) * sectorsPerRecord_);
    else
      ReadRunSectors(buffer.data, mftRunlist_, first / perSector, (last - first) / perSector);
    DigestContext group;
    group.first = first;
    group.count = stop - first;
    group.images = buffer.data;

    for (uint32_t n = r; n < end; ++n) {
      if (!mftBitmap_.Test(n)) continue;
      record.Load(n, buffer.data + size_t{n - first} * bytesPerRecord_);
      const uint64_t baseReference = record.BaseReference();
      if (baseReference != 0) {
        const uint32_t base = RecordNumberOf(baseReference);
        if (base >= mftRecordCount_ || !mftBitmap_.Test(base)) throw InvalidFileReference(COMMON_LINE_TAG);
        if (filtering) {
          if (n >= kSystemRecords && kept(n)) throw InvalidFileReference(COMMON_LINE_TAG);
          if (!kept(base)) continue;
          MarkAttributeClusters(record, usedClusters_, &CountsAsUsed);
        }
        MarkAttributeClusters(record, metadataClusters_, &IsMetadataStream);
        continue;
      }
      if (filtering) {
        if (!kept(n)) continue;
        MarkAttributeClusters(record, usedClusters_, &CountsAsUsed);
      }
      MarkAttributeClusters(record, metadataClusters_, &IsMetadataStream);

      const uint64_t reference = MakeFileReference(n, record.SequenceNumber());
      if (n < kSystemRecords || (record.Flags() & frh::kDirectory) != 0 || Listed(excluded, reference) ||
          Listed(skip, reference))
        continue;
      DigestContext file;
      file.first = group.first;
      file.count = group.count;
      file.images = group.images;
      HashFile(file, record);
      if (file.runs.Count() == 0) continue;
      GrowBuffer(fresh, freshBytes, freshBytes + kDigestBytes);
      uint8_t* digest = fresh.data + freshBytes;
      file.md5.Final(digest);
      freshBytes += kDigestBytes;
      rewriteRecords_.Set(n, true);
      if (n < digested.BitCount() && digested.Test(n) && oldDigests != nullptr &&
          std::memcmp(oldDigests + size_t{rank.CountSetBits(0, n)} * kDigestBytes, digest, kDigestBytes) == 0)
        file.runs.MarkRuns(unchanged, 1);
    }
    r = end;
  }

  // The caller gets the new set; the old storage stays here.
  Bitmap old;
  old.Assign(digested);
  digested.Assign(rewriteRecords_);
  rewriteRecords_.Assign(old);
  std::free(*digests);
  *digests = fresh.data;
  fresh.data = nullptr;
  fresh.capacity = 0;
}

void NTFSProcessor::HashFile(DigestContext& context, FileRecord& base) {
  bool nonResidentData = false;
  bool residentData = false;
  bool list = false;
  for (uint8_t* a = base.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
    const uint32_t t = GetLE32(a + attr::kType);
    if (t == type::kData && IsNonResident(a)) nonResidentData = true;
    if (t == type::kData && !IsNonResident(a) && Unnamed(a)) residentData = true;
    if (t == type::kAttributeList && Unnamed(a)) list = true;
  }
  if (!list || residentData) {
    if (!nonResidentData) return;
    HashRecordImage(context, base);
    if (!list) return;
  } else {
    HashRecordImage(context, base);
  }

  AttrSet set(base);
  const std::vector<uint64_t> records = CollectFileRecords(set);
  if (records.size() == 1) return;
  if (keptRecordsOn_ == 0)
    for (uint64_t reference : records)
      if (RecordNumberOf(reference) != base.Number()) mftBitmap_.Set(RecordNumberOf(reference), false);

  std::vector<uint64_t> hashed;
  const uint8_t* entries = set.ListData();
  for (uint32_t offset = 0; offset < set.ListLength(); offset += GetLE16(entries + offset + ale::kLength)) {
    const uint8_t* e = entries + offset;
    const uint32_t t = GetLE32(e + ale::kType);
    if ((t == type::kStandardInformation && e[ale::kNameLength] == 0) || t == type::kFileName || t == type::kData)
      hashed.push_back(GetLE64(e + ale::kReference));
  }
  std::sort(hashed.begin(), hashed.end(),
            [](uint64_t a, uint64_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); });
  hashed.erase(std::unique(hashed.begin(), hashed.end()), hashed.end());
  FileRecord extension(*this, false);
  for (uint64_t reference : hashed) {
    if (RecordNumberOf(reference) == base.Number()) continue;
    LoadExtensionRecord(extension, reference, context, base);
    HashRecordImage(context, extension);
  }
}

void NTFSProcessor::HashRecordImage(DigestContext& context, FileRecord& record) {
  uint8_t* image = record.Data();
  std::memset(image + GetLE16(image + frh::kUsaOffset), 0, 2u * GetLE16(image + frh::kUsaCount));
  for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
    const uint32_t t = GetLE32(a + attr::kType);
    if (!IsNonResident(a)) {
      uint8_t* value = const_cast<uint8_t*>(AttributeValue(a));
      const uint32_t length = AttributeValueLength(a);
      if (t == type::kStandardInformation && Unnamed(a) && length >= 48) std::memset(value + 24, 0, 8);
      if (t == type::kFileName && length >= 66) std::memset(value + fn::kAccessTime, 0, 8);
      continue;
    }
    if (t != type::kData) continue;
    RunlistReader runs(blockCount_, a);
    uint32_t lcn = 0;
    uint32_t length = 0;
    while (runs.Next(lcn, length))
      if (lcn != kNone) context.runs.Add(context.runs.EndVcn(), lcn, length);
  }
  context.md5.Update(image, GetLE32(image + frh::kBytesAllocated));
}

void NTFSProcessor::LoadExtensionRecord(FileRecord& record, uint64_t reference, DigestContext& context,
                                        FileRecord& base) {
  const uint32_t number = RecordNumberOf(reference);
  if (number >= context.first && number - context.first < context.count)
    record.Load(number, context.images + size_t{number - context.first} * bytesPerRecord_);
  else
    record.Load(number);
  record.CheckReference(reference);
  base.CheckReference(record.BaseReference());
}

void NTFSProcessor::MarkAttributeClusters(FileRecord& record, Bitmap& bitmap,
                                          bool (*selector)(const uint8_t*, uint32_t)) {
  const uint64_t baseReference = record.BaseReference();
  const uint32_t base = baseReference != 0 ? RecordNumberOf(baseReference) : record.Number();
  for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = NextAttribute(a)) {
    if (!IsNonResident(a) || !selector(a, base)) continue;
    RunlistReader runs(blockCount_, a);
    MarkNamedClusters(runs, a, bitmap);
  }
}

}  // namespace resizer
