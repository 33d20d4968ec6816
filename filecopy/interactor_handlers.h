#pragma once
// The walk's interactor: the tree walk over the source and the handlers of
// its entries (directories, hard links, links, files with the space check
// and the chunked move of one large file, removal of moved sources).
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/core/base/progress_observer.h"
#include "filecopy/entry_copy.h"
#include "filecopy/interactor.h"

namespace Fdisk {
namespace Files {

// The unit of every transfer and of the space thresholds.
constexpr uint64_t kChunkBytes = 7u << 20;
// The engine's trace component.
constexpr uint32_t kEngineComponent = 16;
constexpr uint32_t kNotEnoughSpaceCode = 0x103003;
constexpr char16_t kNotEnoughSpaceText[] = u"Not enough space to carry out the operation.";

// Control request "ALCM" to a file: the allocated ranges of [start,
// start + length); the file system fills `reply` with a u32 count and that
// many pairs of u64 start and length, owned by the file.
struct AllocationMapRequest {
  uint32_t code;
  uint64_t start;
  uint64_t length;
  const void* reply;
};

class InteractorImpl : public Interactor {
 public:
  InteractorImpl(VolumeAccess source, VolumeAccess target, Callback* callback, volatile bool* cancel);

  using Interactor::Move;
  void Copy(CopyJob& job, ProgressObserver* observer, uint64_t total) override;
  void Move(CopyJob& job, ProgressObserver* observer, uint64_t total) override;
  TreeSize Estimate(CopyJob& job) override;

  // The entry handlers; each answers whether it took the entry the source
  // slot names.
  virtual bool HandleDirectory();
  virtual bool HandleFile(IncrementalProgressObserver& observer);
  virtual bool HandleHardLink(IncrementalProgressObserver& observer);
  virtual bool HandleLink();
  // On the target; a link the target cannot make is traced and skipped.
  virtual void CreateHardLink(const std::u16string& link, const std::u16string& existing);
  virtual void RemoveSource();
  virtual uint64_t GetSourceFreeSpace();
  virtual uint64_t GetTargetFreeSpace();

  uint64_t GetDeficit() const noexcept { return deficit_; }
  uint64_t GetRemaining() const noexcept { return remaining_; }
  uint32_t GetSpaceState() const noexcept { return spaceState_; }
  const std::list<std::u16string>& GetMissing() const noexcept { return missing_; }
  // The slots, for the handlers' tests.
  void SetSlots(const std::u16string& source, const std::u16string& target) {
    sourcePath_ = source;
    targetPath_ = target;
  }
  CopyJob& WorkingJob() noexcept { return job_; }

 protected:
  struct Outcome {
    bool done;
    bool ok;
    // The entry is copied and goes from the source once the listing that
    // holds it has moved on.
    bool removeDue;
  };
  // The source entry the walk stands on, as its parent's listing tells it:
  // the handlers ask this rather than look the path up by name again. The
  // iterator serves only while the listing stands on the entry.
  struct Standing {
    std::u16string path;
    WiseObject<rio_dir> parent;
    WiseObject<i_dir::iterator> entry;
    int32_t kind = 0;
    uint32_t links = 1;
    int64_t fileId = 0;
    bool known = false;
  };
  bool Stands() const { return standing_.known && standing_.path == sourcePath_; }
  // The entry at the source slot, and the directory that holds it.
  WiseObject<i_dir::iterator> SourceEntry();
  WiseObject<rio_dir> SourceParent();
  // False when the source slot's name is gone.
  bool SourceStillThere();
  // The source slot's file opened for reading, through the listing that
  // stands on it when there is one; null with the error left in `asked`.
  ri_file* OpenSourceFile(file_object*& asked);
  WiseObject<ri_file> OpenSourceForRead();
  // Notes what the iterator in `parent` tells of the entry at the source
  // slot.
  void StandOn(const WiseObject<rio_dir>& parent, const WiseObject<i_dir::iterator>& entry);
  // Removes the source entry `record` describes, after a flush of the
  // target.
  void RemoveStanding(const Standing& record);
  // The sources copied so far go, behind one flush of the target.
  void DrainRemovals();
  // Space states.
  static constexpr uint32_t kEnough = 1;
  static constexpr uint32_t kSpecial = 4;

  Outcome Walk(bool remove, IncrementalProgressObserver& observer);
  // One query's walk; the slots are as before it afterwards.
  Outcome WalkQuery(const CopyQuery& query, bool remove, IncrementalProgressObserver& observer);
  bool Dispatch(IncrementalProgressObserver& observer);
  bool HandledInPass(int32_t kind);
  void SetSlotsFrom(const CopyQuery& query);
  CopyQuery SaveSlots() const { return CopyQuery(sourcePath_, targetPath_); }
  void ReportMissing();
  // Walks the working job's queries front to back, taking out the done
  // ones (under remove, those whose walk failed nowhere).
  void RunQueries(bool remove, IncrementalProgressObserver& observer);
  // The queries' walk with what ends it early, then the working job back
  // into the caller's.
  void RunAndHandBack(bool remove, IncrementalProgressObserver& observer, CopyJob& job);

  void EnsureTargetDirectory();
  void CheckSpace();
  uint64_t CopyWithBackupStream(bool withoutData);
  void MoveInChunks(IncrementalProgressObserver& observer);
  void MoveBySwapping(IncrementalProgressObserver& observer);
  void MoveSparse(IncrementalProgressObserver& observer);
  void PlainCopy(IncrementalProgressObserver& observer, bool created);
  // Modification, creation and access, ms since 1970.
  struct EntryTimes {
    uint64_t ms[3];
  };
  EntryTimes SourceTimes();
  // Once a file made with the source's metadata holds its data, the
  // source's times go on it again: writing stamped its own.
  void ApplyTimes(file_object& file, const EntryTimes& times);
  void Progress(uint64_t total, uint64_t done);
  uint64_t MeasureSource();

  // Makes what the handlers changed on the target durable, when a change
  // since the last file's flush is not.
  void FlushTarget();
  // An ext target may land what changes up to its next volume flush in one
  // ordered sync; a file's flush inside that batch syncs nothing.
  void BeginTargetBatch();
  // Looking opens no batch: its flush would write.
  virtual bool MayBatch() const { return true; }
  // Lands the batch, if one is open, with the volume's flush.
  void EndTargetBatch();
  void SendTargetFlush();
  // The removals of one drain go in a batch on an ext source, landed by
  // its volume flush at the drain's end: a cut keeps a file on the source
  // as well as the target, never on neither.
  bool BeginSourceBatch();
  void EndSourceBatch();

  int32_t SourceKind();
  bool SourceCannotBeOpened();
  bool SourceHasSeveralLinks();
  bool SourceHasLinksOutside();

  VolumeAccess source_;
  VolumeAccess target_;
  std::u16string sourcePath_;
  std::u16string targetPath_;
  uint64_t deficit_ = 0;
  uint64_t remaining_ = 0;
  uint32_t spaceState_ = 0;
  int32_t pass_ = -1;
  CopyJob job_;
  Callback* callback_;  // not owned
  TreeSize estimate_;
  bool estimating_ = false;
  std::list<std::u16string> missing_;
  volatile bool* cancel_;  // not owned
  // The target holds changes no flush covers yet.
  bool targetDirty_ = false;
  // Set once the target's name is known: whether it batches, and whether
  // a batch is open.
  int batchable_ = -1;
  bool batching_ = false;
  int sourceBatchable_ = -1;
  Standing standing_;
  // Copied entries whose sources go together behind one flush of the
  // target rather than one flush each; a folder's entries before it.
  std::vector<Standing> pendingRemovals_;
  // Reads every copied entry's source, rather than a thread per entry.
  ProducerWorker producers_;
};

// Takes the real interactor's decisions and only counts: its free-space
// answers subtract what it pretended to move, and its counters travel with
// the job between calls.
class InteractorVirtual : public InteractorImpl {
 public:
  using InteractorImpl::InteractorImpl;
  using InteractorImpl::Move;

  void Copy(CopyJob& job, ProgressObserver* observer, uint64_t total) override;
  void Move(CopyJob& job, ProgressObserver* observer, uint64_t total) override;
  TreeSize Estimate(CopyJob& job) override;

  bool HandleDirectory() override;
  bool HandleFile(IncrementalProgressObserver& observer) override;
  bool HandleLink() override;
  // A further name of a file counted already is counted as a link; nothing
  // is made on the target.
  bool HandleHardLink(IncrementalProgressObserver& observer) override;
  void CreateHardLink(const std::u16string&, const std::u16string&) override {}
  void RemoveSource() override {}
  uint64_t GetSourceFreeSpace() override;
  uint64_t GetTargetFreeSpace() override;
  bool MayBatch() const override { return false; }

  uint64_t GetChunkProgress() const noexcept { return chunkProgress_; }
  uint64_t GetMoved() const noexcept { return moved_; }
  uint64_t GetPending() const noexcept { return pending_; }

 private:
  void CountPlain();
  void CountSpecial();
  void TakeCounters(const CopyJob& job);
  void GiveCounters(CopyJob& job) const;

  uint64_t chunkProgress_ = 0;
  uint64_t moved_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace Files
}  // namespace Fdisk
