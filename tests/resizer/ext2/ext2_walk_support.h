#pragma once
// Runs the filter's walk of a volume's tree and the incremental digests on
// images made by mke2fs -d, and reads back what they selected and found.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/file_filter.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/resizer/ext2/ext2_selection_support.h"
#include "tests/support/file_simple_disk.h"

namespace Ext2WalkSupport {

using Answer = std::function<int32_t(BackupFileInfo&)>;

class Filter : public resizer::FileFilter {
 public:
  explicit Filter(Answer decide) : decide_(std::move(decide)) {}
  int32_t Decide(BackupFileInfo& entry) override {
    asked.push_back(Common::ToUtf8(entry.GetPath()));
    contexts.insert(entry.GetFilterContext());
    return decide_(entry);
  }
  std::vector<std::string> asked;
  std::set<uint32_t> contexts;

 private:
  Answer decide_;
};

inline std::string PathOf(BackupFileInfo& entry) { return Common::ToUtf8(entry.GetPath()); }

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

inline std::set<uint32_t> NumbersOf(const resizer::Bitmap& bits) {
  std::set<uint32_t> numbers;
  for (uint32_t i = 0; i < bits.BitCount(); ++i)
    if (bits.Test(i)) numbers.insert(i + 1);
  return numbers;
}

inline std::unique_ptr<resizer::Ext2fsProcessor> MakeProcessor(uint32_t kind) {
  return std::unique_ptr<resizer::Ext2fsProcessor>(kind == 5 ? new resizer::Ext3fsProcessor
                                                             : new resizer::Ext2fsProcessor);
}

struct Walk {
  std::string error;
  uint32_t code = 0;
  std::set<uint32_t> selected;
  std::unique_ptr<resizer::Bitmap> blocks{new resizer::Bitmap};
  std::vector<std::string> asked;
  std::set<uint32_t> contexts;
  size_t writes = 0;
};

// The walk as a copy of a selection runs it: the superblock read, then the
// walk, then the used-inode and used-block maps handed out.
inline Walk RunWalk(const std::string& image, uint32_t kind, Answer decide, uint32_t sectorSize = 512) {
  Walk walk;
  TestSupport::FileSimpleDisk disk(image, sectorSize, false);
  std::unique_ptr<resizer::Ext2fsProcessor> p = MakeProcessor(kind);
  Filter filter(std::move(decide));
  try {
    p->SetPlacement(&disk, sectorSize, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->CollectFileInfo(&filter, reinterpret_cast<void*>(uintptr_t{0x5EED}), 0);
    resizer::Bitmap inodes;
    p->TakeUsedInodeBitmap(inodes);
    walk.selected = NumbersOf(inodes);
    p->GetBitmap(*walk.blocks);
  } catch (const Common::Error& e) {
    walk.error = Ext2TestSupport::TextOf(e);
    walk.code = e.Code();
  }
  walk.asked = filter.asked;
  walk.contexts = filter.contexts;
  for (const auto& r : disk.Requests()) walk.writes += r.op == Fdisk::DiskOp::Write ? 1 : 0;
  return walk;
}

// Every block debugfs lists for the file, indirect ones included.
inline std::vector<uint64_t> BlocksOf(const std::string& image, const std::string& path) {
  std::istringstream in(Ext2SelectionSupport::Debugfs(image, "blocks " + path));
  std::vector<uint64_t> blocks;
  uint64_t b = 0;
  while (in >> b) blocks.push_back(b);
  return blocks;
}

inline bool AllSet(const resizer::Bitmap& bits, const std::vector<uint64_t>& blocks) {
  for (const uint64_t b : blocks)
    if (b >= bits.BitCount() || !bits.Test(static_cast<uint32_t>(b))) return false;
  return true;
}

inline bool NoneSet(const resizer::Bitmap& bits, const std::vector<uint64_t>& blocks) {
  for (const uint64_t b : blocks)
    if (b < bits.BitCount() && bits.Test(static_cast<uint32_t>(b))) return false;
  return true;
}

struct Digests {
  std::string error;
  uint32_t code = 0;
  std::unique_ptr<resizer::Bitmap> unchanged{new resizer::Bitmap};
  std::unique_ptr<resizer::Bitmap> metadata{new resizer::Bitmap};
  size_t writes = 0;
};

// One digest run over the image, with the digests of the run before in
// `previous` and `digests` (replaced by this run's); `changed` is what the
// drive reports as changed files; `decide`, when given, is a filter whose
// walk the run goes through.
inline Digests RunDigests(const std::string& image, uint32_t kind, resizer::Bitmap& previous, uint8_t*& digests,
                          const std::vector<uint64_t>& changed = {}, Answer decide = nullptr) {
  Digests run;
  TestSupport::FileSimpleDisk file(image, 512, false);
  Fakes::FakeSnapshotVolume snapshot(file);
  snapshot.snapshotList = changed;
  std::unique_ptr<resizer::Ext2fsProcessor> p = MakeProcessor(kind);
  std::unique_ptr<Filter> filter;
  try {
    p->SetPlacement(&snapshot, 512, 0, file.SectorCount(), nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    if (decide) {
      filter.reset(new Filter(decide));
      p->CollectFileInfo(filter.get(), nullptr, 1);
    }
    p->GetIncremetalHash(previous, &digests, *run.unchanged);
    p->GetMetadataBitmap(*run.metadata);
  } catch (const Common::Error& e) {
    run.error = Ext2TestSupport::TextOf(e);
    run.code = e.Code();
  }
  for (const auto& r : file.Requests()) run.writes += r.op == Fdisk::DiskOp::Write ? 1 : 0;
  return run;
}

}  // namespace Ext2WalkSupport
