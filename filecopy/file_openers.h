#pragma once
// Directories, iterators and files of a mounted volume by path, one rule
// turning a failed open into an exception, the copy of one entry between
// trees, and the measurement of a tree before a copy.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/file.h"
#include "engine/core/base/wise_ptr.h"
#include "filecopy/file_filters.h"
#include "filecopy/volume_access.h"

namespace Fdisk {
namespace Files {

class ProducerWorker;

struct TreeSize {
  uint64_t bytes = 0;
  uint64_t entries = 0;

  void Clear() noexcept { bytes = entries = 0; }
  TreeSize& operator+=(const TreeSize& other) noexcept {
    bytes += other.bytes;
    entries += other.entries;
    return *this;
  }
};

// A file met under several names. `name` is the target path of its first
// copy once the interactor made one.
struct HardLinkRecord {
  uint32_t seen = 0;  // 0 counts as absent
  uint32_t links = 0;
  uint64_t bytes = 0;
  std::set<std::u16string> paths;
  std::u16string name;
};
using HardLinkRegistry = std::map<int64_t, HardLinkRecord>;

// Entry kinds the walks tell apart.
namespace Kinds {
constexpr int32_t kRegular = 0;
constexpr int32_t kSymlink = 5;
constexpr int32_t kDirectory = 128;
constexpr int32_t kMountRoot = 131;
constexpr int32_t kDirectoryLink = 150;
constexpr int32_t kDirectorySymlink = 151;
}  // namespace Kinds
inline bool IsDirectoryType(int32_t kind) noexcept { return kind == Kinds::kDirectory || kind == Kinds::kMountRoot; }

// Each open throws the tree's error when nothing comes back, or the
// returned object's own error (releasing it); iterators are returned even
// when they carry an error.
WiseObject<rio_dir> OpenParentDirectory(const VolumeAccess& volume, const std::u16string& path);
WiseObject<rio_dir> OpenSubdirectory(const WiseObject<rio_dir>& directory, const std::u16string& path);
WiseObject<rio_dir> OpenDirectory(const VolumeAccess& volume, const std::u16string& path);
WiseObject<i_dir::iterator> GetSelfIterator(const WiseObject<rio_dir>& directory);
// An empty name: the directory's own entry.
WiseObject<i_dir::iterator> GetEntryIterator(const WiseObject<rio_dir>& directory, const std::u16string& name);
WiseObject<i_dir::iterator> OpenEntryIterator(const VolumeAccess& volume, const std::u16string& path);

WiseObject<ri_file> OpenFileForRead(const VolumeAccess& volume, const std::u16string& path, uint8_t flag);
WiseObject<rio_file> OpenFileForReadWrite(const VolumeAccess& volume, const std::u16string& path, uint8_t flag);
WiseObject<ro_file> OpenFileForWrite(const VolumeAccess& volume, const std::u16string& path, uint8_t flag);

int32_t GetEntryType(const VolumeAccess& volume, const std::u16string& path);
bool EntryExists(const WiseObject<rio_dir>& directory, const std::u16string& name);
// Throws when the parent directory cannot be opened.
bool EntryExists(const VolumeAccess& volume, const std::u16string& path);
// The bytes available for writing.
uint64_t GetAvailableBytes(const VolumeAccess& volume);

// Sends the dismount request and drops the reference.
void Dismount(WiseObject<rio_dir> directory);

// One entry (without `entry`: the source directory itself) into `target`
// under `name` (empty: the entry's own), with its metadata and, unless bit
// 0 of `flags` is set, its data; a `worker` runs the reading side.
void CopyEntry(const WiseObject<rio_dir>& source, const WiseObject<i_dir::iterator>& entry,
               const WiseObject<rio_dir>& target, const std::u16string& name, int32_t flags,
               ProducerWorker* worker = nullptr);
// A link entry; one without a target text throws 0x103402.
void CopyLink(const WiseObject<i_dir::iterator>& entry, const WiseObject<rio_dir>& source,
              const WiseObject<rio_dir>& target);

// Allocated bytes and entries below `path`: a file the filter matches adds
// an entry only, a file of several links counts once per registry, links
// are measured and never followed, excluded paths count nothing. A set
// cancel flag throws 0x103030; an entry kind it does not know 0x100401.
TreeSize MeasureTree(const VolumeAccess& volume, const std::u16string& path, WiseObject<FileFilter> filter,
                     HardLinkRegistry& registry, volatile bool* cancel, const std::set<std::u16string>& excluded);
// The same for one entry that is no folder, as the iterator standing on it
// in `directory` tells, at `path`.
TreeSize MeasureEntry(const WiseObject<rio_dir>& directory, const WiseObject<i_dir::iterator>& entry,
                      const std::u16string& path, const WiseObject<FileFilter>& filter, HardLinkRegistry& registry,
                      volatile bool* cancel, const std::set<std::u16string>& excluded);

struct PositionStep {
  uint64_t first = 0;
  uint64_t step = 0;
};
inline uint64_t NthPosition(const PositionStep& pair, uint32_t index) noexcept {
  return pair.first + static_cast<uint64_t>(index) * pair.step;
}

}  // namespace Files
}  // namespace Fdisk
