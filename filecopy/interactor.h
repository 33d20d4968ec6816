#pragma once
// Moves or copies the files that copy queries name from one mounted volume
// to another, and measures what the queries still cover.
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
// What the queries' sources hold on the portion, mounted in `mode`; a
// source that names nothing holds nothing.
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
};

// The walk's interactors over two mounted volumes: the real one reads and
// writes them, the virtual one takes the same decisions and only counts.
std::unique_ptr<Interactor> CreateInteractor(VolumeAccess source, VolumeAccess target, Callback* callback,
                                             volatile bool* cancel);
std::unique_ptr<Interactor> CreateInteractorVirtual(VolumeAccess source, VolumeAccess target, Callback* callback,
                                                    volatile bool* cancel);

}  // namespace Files
}  // namespace Fdisk
