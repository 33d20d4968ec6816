#pragma once
// Moves the files of a request from one mounted volume to another, in
// batches bounded by a byte budget, and counts what a request still covers.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "engine/core/base/progress_observer.h"
#include "engine/core/base/wise_ptr.h"
#include "filecopy/copy_request.h"
#include "filecopy/volume_access.h"

namespace Fdisk {

class PortionImpl;

namespace Files {

namespace Codes {
constexpr uint32_t kCanceled = 0x103030;
constexpr uint32_t kTargetFull = 0x40004;
}  // namespace Codes

class Interactor {
 public:
  virtual ~Interactor() = default;
  // Moves files of the request until the next file would pass `budget`
  // bytes or nothing is left; a budget of 0 sets no limit. Files without
  // data always fit. A target that fills up fails with "Not enough free
  // space to write the file."; what was moved before stays moved.
  virtual void Move(CopyRequest& request, ProgressObserver* observer, uint64_t budget) = 0;
  // What the request still covers on the source.
  virtual CopyStatistics Count(CopyRequest& request) = 0;
};

// Over two mounted volumes. The real interactor copies each file, flushes
// the target and only then removes the source's copy; the virtual one
// writes nothing and keeps what it took over in the request.
std::unique_ptr<Interactor> CreateInteractor(VolumeAccess source, VolumeAccess target, Callback* callback,
                                             volatile bool* cancel);
std::unique_ptr<Interactor> CreateInteractorVirtual(VolumeAccess source, VolumeAccess target, Callback* callback,
                                                    volatile bool* cancel);

// The bytes and files that the request's queries still cover on the source
// portion, mounted in `mode`: each file passes the filter (which may record
// it) and the ignore list; a file met under several paths counts once and
// its paths and count go into `links`. A set cancel flag throws 0x103030.
CopyStatistics CountCopyRequest(const WiseObject<PortionImpl>& source, CopyRequest& request,
                                const WiseObject<FileFilter>& filter, SharedFileMap& links, volatile bool* cancel,
                                const IgnoreList& ignore, uint32_t mode);

// A split's count of one path of a mounted tree: every entry adds one
// entry (a directory itself, then its contents), every file `filter` (may
// be null) does not match adds its allocated size; the filter is asked
// about files only. A file already met through another of its names (same
// id, more than one link, kept in `links`) adds nothing at all. `visited`
// keeps the paths walked, so a path a second query names again counts
// nothing. A path that names nothing counts nothing; a set cancel flag
// throws 0x103030, a directory that cannot be listed the tree's error, a
// directory met again on its own path (the same id) or nested too deep
// 0x4000D naming it.
CopyStatistics AnalyzeTree(browse_dir& tree, const std::u16string& path, FileFilter* filter, SharedFileMap& links,
                           volatile bool* cancel, std::set<std::u16string>& visited);

}  // namespace Files
}  // namespace Fdisk
