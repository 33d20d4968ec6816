#pragma once
// Moves the files of a request from one mounted volume to another, in
// batches bounded by a byte budget, and counts what a request still covers.
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/progress_observer.h"
#include "engine/core/base/wise_ptr.h"
#include "filecopy/copy_request.h"
#include "filecopy/file_openers.h"
#include "filecopy/volume_access.h"

namespace Fdisk {

class PortionImpl;

namespace Files {

namespace Codes {
constexpr uint32_t kCanceled = 0x103030;
constexpr uint32_t kTargetFull = 0x40004;
}  // namespace Codes

// What a caller hands an interactor, copied in and back out by value.
struct CopyJob {
  CopyJob();

  std::list<CopyQuery> queries;  // front to back; done ones are taken out
  // The one source file being moved in chunks; set and cleared by the
  // interactor.
  std::u16string specialPath;
  std::vector<uint8_t> carried;
  HardLinkRegistry hardLinks;
  std::set<std::u16string> excluded;  // source paths left out with all below
  // The virtual interactor's simulated state between its calls.
  uint64_t chunkProgress = 0;
  uint64_t moved = 0;
  uint64_t pending = 0;
  WiseObject<FileFilter> filter;
};

// A null filter throws 0x10047F and leaves the job as it was.
void SetJobFilter(CopyJob& job, const WiseObject<FileFilter>& filter);
WiseObject<FileFilter> GetJobFilter(const CopyJob& job);
void SetJobExcluded(CopyJob& job, const std::set<std::u16string>& paths);
// One query per element, in order, from its source and destination (an
// empty source being the root); the operations' file-copy requests.
template <class FileQuery>
std::list<CopyQuery> MakeCopyQueries(const std::list<FileQuery>& queries) {
  std::list<CopyQuery> out;
  for (const FileQuery& query : queries) out.emplace_back(query.source, query.destination);
  return out;
}
// What the queries' sources hold on the portion, mounted read-only in
// `mode`.
TreeSize MeasureQueries(const WiseObject<PortionImpl>& portion, const std::list<CopyQuery>& queries,
                        const WiseObject<FileFilter>& filter, HardLinkRegistry& registry, volatile bool* cancel,
                        const std::set<std::u16string>& excluded, int32_t mode);

// Why a walk stopped early without failing; never leaves an interactor.
struct StatusException {
  // The target needs more room first.
  static constexpr uint32_t kNeedsRoom = 2;
  // The two volumes have no room at all.
  static constexpr uint32_t kNoRoom = 3;
  // A file that does not fit and cannot be read in place.
  static constexpr uint32_t kUnreadable = 5;
  uint32_t status;
};

class Interactor {
 public:
  virtual ~Interactor() = default;

  // The walk's operations. Copy leaves the sources; Move removes each
  // source entry once it is copied. Both hand back the job with what is
  // left to do: a file that needs the target given more room first ends
  // the call without an error, its query and the later ones still listed.
  virtual void Copy(CopyJob& job, ProgressObserver* observer, uint64_t total);
  virtual void Move(CopyJob& job, ProgressObserver* observer, uint64_t total);
  // What the job's queries would copy; writes nothing.
  virtual TreeSize Estimate(CopyJob& job);

  // The batch copy's operations. Moves files of the request until the next
  // file would pass `budget` bytes or nothing is left; a budget of 0 sets
  // no limit. Files without data always fit. A target that fills up fails
  // with "Not enough free space to write the file."; what was moved before
  // stays moved.
  virtual void Move(CopyRequest& request, ProgressObserver* observer, uint64_t budget);
  // What the request still covers on the source.
  virtual CopyStatistics Count(CopyRequest& request);
};

// The walk's interactors over two mounted volumes: the real one reads and
// writes them, the virtual one takes the same decisions and only counts.
std::unique_ptr<Interactor> CreateInteractor(VolumeAccess source, VolumeAccess target, Callback* callback,
                                             volatile bool* cancel);
std::unique_ptr<Interactor> CreateInteractorVirtual(VolumeAccess source, VolumeAccess target, Callback* callback,
                                                    volatile bool* cancel);

// The batch copy over two mounted volumes. The real one copies each file,
// flushes the target and only then removes the source's copy; the virtual
// one writes nothing and keeps what it took over in the request.
std::unique_ptr<Interactor> CreateBatchInteractor(VolumeAccess source, VolumeAccess target, Callback* callback,
                                                  volatile bool* cancel);
std::unique_ptr<Interactor> CreateBatchInteractorVirtual(VolumeAccess source, VolumeAccess target,
                                                         Callback* callback, volatile bool* cancel);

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
