// The walk's interactors: the tree walk over each query's source, the
// passes, the hand-back of a job that waits for room, and the report of
// entries that were gone.
#include "filecopy/interactor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/model/portion.h"
#include "filecopy/interactor_handlers.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr char16_t kTargetFullText[] = u"Not enough free space to write the file.";
// Sources removed behind one flush of the target at most; bounds what a
// folder's walk holds.
constexpr size_t kRemovalBatch = 256;

constexpr uint32_t kNoRoomCode = 0x103401;
constexpr uint32_t kMissingMessage = 3152;

// A name the target would read as another place: it holds the target's
// separator or is a directory's own or parent entry.
bool NameLeavesItsDirectory(const std::u16string& name, char16_t targetSeparator) {
  return name.empty() || name == u"." || name == u".." || name.find(targetSeparator) != std::u16string::npos;
}

[[noreturn]] void ThrowStrayName(uint64_t lineTag, const std::u16string& path) {
  std::u16string text = Common::FileError(lineTag, Common::kErrFileCreate).Text();
  text += u" '";
  text += path;
  text += u"'";
  Error::Throw(lineTag, Common::kErrFileCreate, text.c_str());
}

// A failure while handling an entry names it, unless its text does: the
// record keeps its code and has the original as its reason.
[[noreturn]] void ThrowNamingEntry(const Common::Error& error, const std::u16string& path) {
  std::u16string text = error.Text();
  if (path.empty() || text.find(path) != std::u16string::npos) throw;
  text += u" '" + path + u"'";
  Common::Error named(COMMON_LINE_TAG, error.Code(), text.c_str());
  named.SetReason(error);
  Error::Throw(named);
}

// The query's source on a volume of `style`. "/" names the root of every
// volume, also one that separates with a backslash.
std::u16string SourcePathOf(const CopyQuery& query, const PathStyle& style) {
  std::u16string path = TrimTrailingSeparators(
      !query.source.empty() ? query.source : WidenPath(style, query.source8), style.separator);
  // "." names the root as well, as a merge names the whole source.
  if (path == u".") path = u"/";
  if (path == u"/" && style.separator != u'/') path.clear();
  return path;
}

bool RemovableKind(int32_t kind) {
  return kind == 0 || kind == 5 || kind == 6 || kind == 128 || (kind >= 143 && kind <= 145) ||
         (kind >= 147 && kind <= 151);
}

// Puts the two slot paths back as they were, also when a walk throws.
class SlotKeeper {
 public:
  SlotKeeper(std::u16string& source, std::u16string& target)
      : source_(source), target_(target), savedSource_(source), savedTarget_(target) {}
  ~SlotKeeper() {
    source_ = savedSource_;
    target_ = savedTarget_;
  }
  SlotKeeper(const SlotKeeper&) = delete;
  SlotKeeper& operator=(const SlotKeeper&) = delete;

 private:
  std::u16string& source_;
  std::u16string& target_;
  std::u16string savedSource_;
  std::u16string savedTarget_;
};

// Sends the dismount request to the source root when Move ends.
class DismountAtEnd {
 public:
  explicit DismountAtEnd(WiseObject<rio_dir> root) : root_(std::move(root)) {}
  ~DismountAtEnd() { Dismount(std::move(root_)); }

 private:
  WiseObject<rio_dir> root_;
};

}  // namespace

void Interactor::Copy(CopyJob&, ProgressObserver*, uint64_t) {
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}
void Interactor::Move(CopyJob&, ProgressObserver*, uint64_t) {
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}
TreeSize Interactor::Estimate(CopyJob&) {
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}
CopyJob::CopyJob() : filter(new NullFileFilter()) {}

void SetJobFilter(CopyJob& job, const WiseObject<FileFilter>& filter) {
  if (!filter) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  job.filter = filter;
}

WiseObject<FileFilter> GetJobFilter(const CopyJob& job) { return job.filter; }

void SetJobExcluded(CopyJob& job, const std::set<std::u16string>& paths) { job.excluded = paths; }

TreeSize MeasureQueries(const WiseObject<PortionImpl>& portion, const std::list<CopyQuery>& queries,
                        const WiseObject<FileFilter>& filter, HardLinkRegistry& registry, volatile bool* cancel,
                        const std::set<std::u16string>& excluded, int32_t mode) {
  if (!portion) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  VolumeAccess volume;
  MountVolume(volume, portion, 0, static_cast<uint32_t>(mode));
  const PathStyle style = GetPathStyle(volume);
  TreeSize total;
  for (const CopyQuery& query : queries) {
    try {
      total += MeasureTree(volume, SourcePathOf(query, style), filter, registry, cancel, excluded);
    } catch (const Common::Error& error) {
      // A source that is not there covers nothing; any other failure to
      // read it is the measurement's.
      if (!ErrorChainHas(error, Common::kErrFileNotFound)) throw;
    }
  }
  return total;
}

InteractorImpl::InteractorImpl(VolumeAccess source, VolumeAccess target, Callback* callback, volatile bool* cancel)
    : source_(std::move(source)), target_(std::move(target)), callback_(callback), cancel_(cancel) {
  if (!source_.root || !target_.root)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
}

void InteractorImpl::SetSlotsFrom(const CopyQuery& query) {
  const PathStyle from = GetPathStyle(source_);
  const PathStyle to = GetPathStyle(target_);
  sourcePath_ = SourcePathOf(query, from);
  if (!query.destination.empty())
    targetPath_ = TrimTrailingSeparators(query.destination, to.separator);
  else if (!query.destination8.empty())
    targetPath_ = WidenPath(to, query.destination8);
  else
    targetPath_ = TranslateSeparators(PathTranslation{from, to}, sourcePath_);
}

bool InteractorImpl::HandledInPass(int32_t kind) {
  if (pass_ != 2) return true;
  if (kind != Kinds::kRegular) return false;
  file_object* asked = nullptr;
  std::unique_ptr<ri_file> file(OpenSourceFile(asked));
  if (!file) {
    (void)asked->TakeError();
    return false;
  }
  return true;
}

ri_file* InteractorImpl::OpenSourceFile(file_object*& asked) {
  if (Stands() && standing_.entry && standing_.parent) {
    asked = standing_.parent.get();
    return standing_.parent->OpenFileAt(standing_.entry.get(), true);
  }
  asked = source_.root.get();
  return source_.root->OpenFile(sourcePath_.c_str(), true);
}

WiseObject<ri_file> InteractorImpl::OpenSourceForRead() {
  file_object* asked = nullptr;
  std::unique_ptr<ri_file> file(OpenSourceFile(asked));
  if (!file) {
    Common::Error error = asked->TakeError();
    if (!error.Failed()) error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    throw error;
  }
  if (file->HasError()) throw file->TakeError();
  return WiseObject<ri_file>(file.release());
}

bool InteractorImpl::Dispatch(IncrementalProgressObserver& observer) {
  if (estimating_) {
    HardLinkRegistry& links = job_.hardLinks;
    if (Stands() && standing_.entry && !IsDirectoryType(standing_.kind))
      estimate_ += MeasureEntry(standing_.parent, standing_.entry, sourcePath_, job_.filter, links, cancel_,
                                std::set<std::u16string>());
    else
      estimate_ += MeasureTree(source_, sourcePath_, job_.filter, links, cancel_, std::set<std::u16string>());
    return true;
  }
  return HandleHardLink(observer) || HandleLink() || HandleDirectory() || HandleFile(observer);
}

void InteractorImpl::StandOn(const WiseObject<rio_dir>& parent, const WiseObject<i_dir::iterator>& entry) {
  standing_.path = sourcePath_;
  standing_.parent = parent;
  standing_.entry = entry;
  standing_.kind = sourcePath_.empty() ? Kinds::kDirectory : static_cast<int32_t>(entry->GetFileType());
  standing_.links = entry->GetLinkCount();
  standing_.fileId = static_cast<int64_t>(entry->GetFileId());
  standing_.known = true;
}

bool InteractorImpl::SourceStillThere() {
  if (sourcePath_.empty()) return true;
  try {
    return EntryExists(source_, sourcePath_);
  } catch (const Common::Error& error) {
    if (!ErrorChainHas(error, Common::kErrFileNotFound)) throw;
    return false;
  }
}

WiseObject<i_dir::iterator> InteractorImpl::SourceEntry() {
  if (Stands() && standing_.entry) return standing_.entry;
  return OpenEntryIterator(source_, sourcePath_);
}

WiseObject<rio_dir> InteractorImpl::SourceParent() {
  if (Stands() && standing_.parent) return standing_.parent;
  return OpenParentDirectory(source_, sourcePath_);
}

void InteractorImpl::RemoveStanding(const Standing& record) {
  standing_ = record;
  // The listing has moved on: only the figures noted stand.
  standing_.entry = WiseObject<i_dir::iterator>();
  standing_.parent = WiseObject<rio_dir>();
  if (!sourcePath_.empty() && !RemovableKind(standing_.kind)) return;
  // What the target took of the entry is on its device before the source
  // lets go of it; a flush covers it already unless the target changed
  // since.
  FlushTarget();
  RemoveSource();
}

InteractorImpl::Outcome InteractorImpl::Walk(bool remove, IncrementalProgressObserver& observer) {
  if (job_.excluded.count(sourcePath_) != 0) return {false, true, false};
  const char16_t sourceSeparator = GetPathStyle(source_).separator;
  const PathTranslation translation{GetPathStyle(source_), GetPathStyle(target_)};
  try {
    // A child of a listing comes with the listing's iterator on it; only a
    // query's own source is looked up by its path.
    if (!Stands()) {
      const WiseObject<rio_dir> parent = OpenDirectory(source_, GetParentPath(sourceSeparator, sourcePath_));
      StandOn(parent, GetEntryIterator(parent, GetLastComponent(sourceSeparator, sourcePath_)));
    }
    if (job_.filter && job_.filter->Match(standing_.parent, standing_.entry)) return {false, true, false};
  } catch (const Common::Error& error) {
    // Only a name that is gone counts as done; any other failure to read
    // the entry ends the walk, so nothing unread is reported as moved.
    if (!ErrorChainHas(error, Common::kErrFileNotFound)) throw;
    missing_.push_back(sourcePath_);
    return {true, true, false};
  }
  const Standing mine = standing_;
  const int32_t kind = mine.kind;
  bool allOk = true;
  if (IsDirectoryType(kind)) {
    const WiseObject<rio_dir> directory = OpenDirectory(source_, sourcePath_);
    std::unique_ptr<i_dir::iterator> raw(directory->CreateIterator());
    if (!raw) {
      Common::Error error = directory->TakeError();
      if (error.Failed() && error.Code() != Common::kErrFileEnd) throw error;
    }
    const WiseObject<i_dir::iterator> it(raw.release());
    const std::u16string savedSource = sourcePath_;
    const std::u16string savedTarget = targetPath_;
    bool childRemove = remove;
    while (it && !it->HasError()) {
      const std::u16string name = GetEntryName(it);
      const std::u16string childSource = JoinPath(sourceSeparator, savedSource, name);
      const std::u16string targetName = TranslateSeparators(translation, name);
      if (NameLeavesItsDirectory(name, translation.to.separator) || NameLeavesItsDirectory(targetName, 0))
        ThrowStrayName(COMMON_LINE_TAG, childSource);
      Outcome child{};
      {
        const SlotKeeper keeper(sourcePath_, targetPath_);
        sourcePath_ = childSource;
        targetPath_ = JoinPath(translation.to.separator, savedTarget, targetName);
        StandOn(directory, it);
        const Standing record = standing_;
        child = Walk(remove, observer);
        // The entry goes only once the listing stands on the next one: a
        // listing need not survive the removal of the entry it is on.
        it->Next();
        if (child.removeDue) {
          pendingRemovals_.push_back(record);
          child.done = true;
        }
      }
      if (!child.done) childRemove = false;
      if (!child.ok) allOk = false;
      if (pendingRemovals_.size() >= kRemovalBatch) DrainRemovals();
    }
    // Only the end of the listing ends it quietly: a listing that fails
    // part way would read as a partial copy, under Move a partial removal.
    if (it) {
      Common::Error error = it->TakeError();
      if (error.Failed() && error.Code() != Common::kErrFileEnd) throw error;
    }
    remove = childRemove;
  }
  standing_ = mine;
  if (!HandledInPass(kind)) return {false, false, false};
  bool taken = false;
  try {
    taken = Dispatch(observer);
  } catch (const Common::Error& error) {
    // A name gone since its listing counts as done, as one gone before;
    // looked up only on this rare path.
    if (ErrorChainHas(error, Common::kErrFileNotFound) && !SourceStillThere()) {
      missing_.push_back(sourcePath_);
      return {true, true, false};
    }
    ThrowNamingEntry(error, sourcePath_);
  }
  if (!taken) return {false, false, false};
  if (!remove) return {false, allOk, false};
  return {false, true, true};
}

InteractorImpl::Outcome InteractorImpl::WalkQuery(const CopyQuery& query, bool remove,
                                                  IncrementalProgressObserver& observer) {
  const SlotKeeper keeper(sourcePath_, targetPath_);
  SetSlotsFrom(query);
  standing_ = Standing();
  Outcome outcome{};
  try {
    outcome = Walk(remove, observer);
  } catch (const StatusException&) {
    // Handed back to wait for room: what is copied so far goes from the
    // source as it would have.
    DrainRemovals();
    throw;
  } catch (...) {
    // A failure keeps every source the walk had not let go of yet.
    pendingRemovals_.clear();
    throw;
  }
  if (outcome.removeDue) {
    // The query's own entry was looked up by name, and a tree keeps what
    // an iterator stands on (ext refuses to delete a file held so): it
    // goes with the figures noted only, as a listing's entries do once the
    // listing moved on.
    Standing own = standing_;
    own.entry = WiseObject<i_dir::iterator>();
    own.parent = WiseObject<rio_dir>();
    pendingRemovals_.push_back(own);
    outcome.done = true;
  }
  standing_ = Standing();
  DrainRemovals();
  return outcome;
}

void InteractorImpl::DrainRemovals() {
  if (pendingRemovals_.empty()) return;
  const SlotKeeper keeper(sourcePath_, targetPath_);
  const Standing kept = standing_;
  FlushTarget();
  struct SourceBatch {
    InteractorImpl* self;
    bool open;
    // A failure still lands the removals done, and leaves no batch open.
    ~SourceBatch() {
      if (!open) return;
      try {
        self->EndSourceBatch();
      } catch (...) {
      }
    }
  } batch{this, BeginSourceBatch()};
  // In the order they were copied: a folder's entries before the folder.
  for (const Standing& record : pendingRemovals_) {
    sourcePath_ = record.path;
    RemoveStanding(record);
  }
  if (batch.open) {
    batch.open = false;
    EndSourceBatch();
  }
  pendingRemovals_.clear();
  standing_ = kept;
}

TreeSize InteractorImpl::Estimate(CopyJob& job) {
  // Asked from outside, the job's own filter and exclusions decide.
  if (&job != &job_) {
    job_.filter = job.filter;
    job_.excluded = job.excluded;
  }
  pass_ = 2;
  estimating_ = true;
  estimate_.Clear();
  job_.hardLinks.clear();
  EmptyIncrementalProgressObserver quiet;
  const std::list<CopyQuery> queries = job.queries;
  try {
    for (const CopyQuery& query : queries) (void)WalkQuery(query, false, quiet);
  } catch (...) {
    estimating_ = false;
    throw;
  }
  estimating_ = false;
  return estimate_;
}

void InteractorImpl::RunQueries(bool remove, IncrementalProgressObserver& observer) {
  pass_ = -1;
  for (auto query = job_.queries.begin(); query != job_.queries.end();) {
    const Outcome outcome = WalkQuery(*query, remove, observer);
    if (!remove || outcome.ok)
      query = job_.queries.erase(query);
    else
      ++query;
  }
}

void InteractorImpl::Copy(CopyJob& job, ProgressObserver* observer, uint64_t total) {
  IncrementalProgressObserverAdapter adapter(observer, total, 0);
  job_ = job;
  (void)SwitchSystemRestore(target_, false);
  std::unique_ptr<PortionImpl::ScopedLockGuard> lock;
  if (!target_.HasNoFirstInfoWord()) {
    if (!target_.portion) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    lock.reset(new PortionImpl::ScopedLockGuard(target_.portion, PortionAccessType::kWrite));
  }
  if (!source_.IsFsTypeOutsideSet()) (void)Estimate(job_);
  RunAndHandBack(false, adapter, job);
}

void InteractorImpl::Move(CopyJob& job, ProgressObserver* observer, uint64_t total) {
  IncrementalProgressObserverAdapter adapter(observer, total, 0);
  job_ = job;
  (void)SwitchSystemRestore(source_, false);
  (void)SwitchSystemRestore(target_, false);
  DismountAtEnd dismount(source_.root);
  if (!source_.IsFsTypeOutsideSet()) (void)Estimate(job_);
  RunAndHandBack(true, adapter, job);
}

void InteractorImpl::RunAndHandBack(bool remove, IncrementalProgressObserver& observer, CopyJob& job) {
  // A failure lands what the batch holds too, and leaves no batch open on
  // the target's driver.
  struct BatchCloser {
    InteractorImpl* self;
    ~BatchCloser() {
      if (!self->batching_) return;
      try {
        self->SendTargetFlush();
      } catch (...) {
      }
    }
  } closer{this};
  BeginTargetBatch();
  try {
    RunQueries(remove, observer);
  } catch (const StatusException& status) {
    if (status.status == StatusException::kNoRoom)
      Error::Throw(COMMON_LINE_TAG, kNoRoomCode, kTargetFullText);
  }
  // Done, or handed back to wait for room: either way only once a flush
  // covers every write.
  if (targetDirty_ || batching_) SendTargetFlush();
  ReportMissing();
  job = job_;
}

void InteractorImpl::ReportMissing() {
  if (missing_.empty()) return;
  missing_.sort();
  missing_.unique();
  std::u16string text = Common::Msg(kMissingMessage);
  for (const std::u16string& path : missing_) {
    text += u'\n';
    text += path;
  }
  Common::Trace(3, kEngineComponent, 0, text.c_str());
}

std::unique_ptr<Interactor> CreateInteractor(VolumeAccess source, VolumeAccess target, Callback* callback,
                                             volatile bool* cancel) {
  return std::unique_ptr<Interactor>(new InteractorImpl(std::move(source), std::move(target), callback, cancel));
}

std::unique_ptr<Interactor> CreateInteractorVirtual(VolumeAccess source, VolumeAccess target, Callback* callback,
                                                    volatile bool* cancel) {
  return std::unique_ptr<Interactor>(new InteractorVirtual(std::move(source), std::move(target), callback, cancel));
}

}  // namespace Files
}  // namespace Fdisk
