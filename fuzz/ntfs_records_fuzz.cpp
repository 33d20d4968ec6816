// libFuzzer target of the NTFS record model: over a region held in memory
// (fuzz/support/ntfs_fuzz_region.h) whose boot sector and $MFT load, every
// record in use is loaded with its attribute set and attribute list, every
// non-resident attribute's runlist is read, counted and encoded again, and
// every index root is walked. What a reader accepts stays inside its
// buffers, a runlist reads back as the runs it was read as, and the walk
// hands out only entries of the index.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/ntfs_fuzz_region.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace {

using NtfsFuzz::Check;
using namespace resizer::ntfs;

constexpr uint32_t kRecords = 64;

class EntryCheck : public resizer::NTFSProcessor::IndexTraverser {
 public:
  void OnEntry(uint32_t, const uint8_t* entry) override {
    const uint32_t length = GetLE16(entry + ie::kLength);
    Check(length >= ie::kSmallest);
    Check(GetLE16(entry + ie::kKeyLength) + ie::kSmallest <= length);
    ++entries;
  }
  uint64_t entries = 0;
};

// Reads the runs of a non-resident piece, then encodes them and reads the
// encoding back.
void RoundTrip(const uint8_t* a, uint32_t clusters) {
  struct Run {
    uint32_t lcn;
    uint32_t length;
  };
  std::vector<Run> runs;
  resizer::CountingRunlist counted(clusters, a);
  uint32_t lcn = 0, length = 0;
  while (counted.Next(lcn, length)) runs.push_back({lcn, length});
  for (uint32_t k = 1; k < resizer::CountingRunlist::kScales; ++k) Check(counted.ReqBlocks(k) <= counted.ReqBlocks(k - 1));
  resizer::RunlistEncoder encoder;
  for (const Run& r : runs) encoder.Add(r.lcn, r.length);
  const uint32_t size = encoder.Flush();
  std::vector<uint8_t> copy(64 + size + 8, 0);
  PutLE32(&copy[attr::kType], type::kData);
  PutLE32(&copy[attr::kLength], static_cast<uint32_t>(copy.size()));
  copy[attr::kNonResident] = 1;
  PutLE16(&copy[attr::kMappingPairsOffset], 64);
  std::copy(encoder.Data(), encoder.Data() + size, copy.begin() + 64);
  resizer::RunlistReader again(clusters, copy.data());
  size_t i = 0;
  uint64_t merged = 0;
  uint64_t original = 0;
  for (const Run& r : runs) original += r.length;
  while (again.Next(lcn, length)) {
    Check(i < runs.size() || runs.empty());
    merged += length;
    ++i;
  }
  Check(merged == original);
}

void Walk(const uint8_t* data, size_t size) {
  NtfsFuzz::Region region = NtfsFuzz::MakeRegion(data, size);
  resizer::NTFSProcessor p;
  NtfsFuzz::Place(p, region);
  try {
    p.ReadSuperblock();
    p.LoadMft();
  } catch (const Common::Error& e) {
    NtfsFuzz::CheckVolumeError(e);
    return;
  }
  resizer::FileRecord record(p, false);
  const uint32_t count = std::min(p.MftRecordCount(), kRecords);
  for (uint32_t r = 0; r < count; ++r) {
    try {
      record.Load(r);
      const uint8_t* b = record.Data();
      const uint32_t inUse = GetLE32(b + frh::kBytesInUse);
      Check(inUse <= p.BytesPerMftRecord());
      for (uint8_t* a = record.FirstAttribute(); GetLE32(a) != attr::kEnd; a = resizer::NextAttribute(a)) {
        Check(a + GetLE32(a + attr::kLength) <= b + inUse);
        if (resizer::IsNonResident(a)) RoundTrip(a, p.BlockCount());
      }
      if (record.BaseReference() != 0) continue;
      resizer::AttrSet set(record);
      Check(set.ListLength() == 0 || set.ListData() != nullptr);
      for (const uint32_t t : {type::kFileName, type::kData, type::kIndexRoot, type::kAttributeList})
        set.EnumAttrs(t, [&](const uint8_t* a, resizer::AttrSet&) { Check(GetLE32(a) == t); });
      resizer::StoredRunlist runs;
      try {
        p.LoadRunlist(runs, set, type::kData, nullptr, 0, &resizer::NTFSProcessor::ThrowCorruptFileRecordRoutine);
      } catch (const Common::Error& e) {
        NtfsFuzz::CheckVolumeError(e);
      }
      EntryCheck entries;
      p.TraverseIndex(set, u"$I30", 4, entries);
    } catch (const Common::Error& e) {
      NtfsFuzz::CheckVolumeError(e);
    }
  }
  Check(region.disk->Writes().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  Walk(data, size);
  return 0;
}
