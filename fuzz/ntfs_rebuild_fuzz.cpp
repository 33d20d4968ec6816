// libFuzzer target of the filtered finish pass and the index rebuild over a
// region held in memory (fuzz/support/ntfs_fuzz_region.h), with a
// kept-records bitmap drawn from the input or walked through a filter that
// answers from it: the control structures are read, the pass frees what is
// left out and rebuilds the bitmaps and indexes, and the root's index is
// rebuilt once more on its own. Every request stays inside the region, the
// reads end within a bound, errors are the volume's, and a pass that
// succeeds leaves a volume our reader takes.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/ntfs_fuzz_region.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/file_filter.h"
#include "resizer/operation_parameters.h"

namespace {

using NtfsFuzz::Check;

// Record r stays when its bit in the pattern of byte 2 (bits 1-7, shifted
// by r) is set; records 0 to 15 always stay.
void FillKept(resizer::Bitmap& kept, uint32_t records, uint8_t pattern) {
  kept.Reset(records);
  for (uint32_t r = 0; r < records; ++r)
    kept.Set(r, r < 16 || ((pattern >> (1 + (r * 7 + r / 7) % 7)) & 1) != 0);
}

// Answers from the input's byte 2 and the path's length, asking for the
// names and counts a caller's filter may read.
class DrawnFilter : public resizer::FileFilter {
 public:
  explicit DrawnFilter(uint8_t pattern) : pattern_(pattern) {}
  int32_t Decide(BackupFileInfo& entry) override {
    const char16_t* path = entry.GetPath();
    uint32_t length = 0;
    while (path[length] != 0) ++length;
    Check(length > 0 && path[0] == u'/');
    (void)entry.GetShortName();
    (void)entry.GetLinkCount();
    (void)entry.IsDirectory();
    return static_cast<int32_t>(((pattern_ >> (length % 8)) + length) % 5);
  }

 private:
  uint8_t pattern_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < NtfsFuzz::kHeader) return 0;
  NtfsFuzz::Region region = NtfsFuzz::MakeRegion(data, size, true);
  bool passed = false;
  {
    resizer::NTFSProcessor p;
    NtfsFuzz::Place(p, region);
    try {
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
      resizer::Bitmap kept;
      if ((data[2] & 2) != 0) {
        // The walk through a filter: the records it keeps.
        region.disk->ResetCount();
        DrawnFilter filter(data[2]);
        p.CollectFileInfo(&filter, nullptr, 0);
        p.TakeUsedInodeBitmap(kept);
        Check(kept.BitCount() == p.MftRecordCount());
        for (uint32_t r = 0; r < 16 && r < kept.BitCount(); ++r) Check(kept.Test(r));
      } else {
        FillKept(kept, p.MftRecordCount(), data[2]);
      }
      p.SetFileFilter(kept);
      region.disk->ResetCount();
      resizer::OperationParameters parameters(resizer::NTFSProcessor::kKind);
      parameters.DoNotFixGeometry = 1;
      p.FinishPass(parameters);
      passed = true;
      // The rebuild alone, on the root, over what the pass left.
      region.disk->ResetCount();
      resizer::FileRecord root(p, false);
      root.Load(5);
      resizer::AttrSet set(root);
      p.RebuildIndex(set, u"$I30", 4, &resizer::NTFSProcessor::FileReferenceOfNameEntry);
    } catch (const Common::Error& e) {
      NtfsFuzz::CheckVolumeError(e);
    }
  }
  if (passed) {
    region.disk->ResetCount();
    resizer::NTFSProcessor reader;
    NtfsFuzz::Place(reader, region);
    try {
      reader.ReadSuperblock();
      reader.ReadControlStructures(0, nullptr);
    } catch (const Common::Error&) {
      Check(false);
    }
  }
  return 0;
}
