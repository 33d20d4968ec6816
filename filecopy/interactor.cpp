// The walk that the count and both interactors share, and the two
// interactors. Every file the walk hands on has passed the request's filter
// and its ignore list and is not among what a virtual move took over.
#include "filecopy/interactor.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "common/walk_path.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/model/portion.h"
#include "filecopy/interactor_handlers.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr char16_t kCanceledText[] = u"The operation has been canceled.";
constexpr char16_t kTargetFullText[] = u"Not enough free space to write the file.";
constexpr uint32_t kPieceBytes = 1u << 20;

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string TrimSeparators(const std::u16string& path) {
  std::u16string out = path;
  while (out.size() > 1 && IsSeparator(out.back())) out.pop_back();
  return out;
}

[[noreturn]] void ThrowTreeError(file_object& tree, uint64_t lineTag) {
  Common::Error error = tree.TakeError();
  if (!error.Failed()) error = Common::FileError(lineTag, Common::kErrFileRead);
  Error::Throw(error);
}

void CheckCancel(volatile bool* cancel) {
  if (cancel != nullptr && *cancel) Error::Throw(COMMON_LINE_TAG, Codes::kCanceled, kCanceledText);
}

// Steps into the directory `entry` on the walk's path; a directory met
// again on its own path (the same id) or nested too deep is thrown as a
// corrupt tree, naming it.
void EnterDirectory(Common::WalkPath& path, const FileEntry& entry) {
  std::string why;
  if (path.Enter(entry.fileId, Common::ToUtf8JoiningPairs(entry.path), why)) return;
  std::u16string text;
  if (!Common::Utf8ToUtf16(text, why)) text = u"The directory comes again on its own path.";
  Error::Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted, text.c_str());
}

// Walks what the queries name, directories before their contents, and
// hands each file to the visitor with its path on the target; the visitor
// answers false to stop the walk. A directory met again on its own path
// (its id) or nested too deep throws 0x4000D naming it.
class Walker {
 public:
  using Visitor = std::function<bool(const FileEntry& file, const std::u16string& destination)>;

  Walker(browse_dir& tree, const CopyRequest& request, FileFilter* filter, const IgnoreList& ignore,
         volatile bool* cancel)
      : tree_(tree), request_(request), filter_(filter), ignore_(ignore), cancel_(cancel) {}

  void Run(const Visitor& visit) {
    for (const CopyQuery& query : request_.GetQueries()) {
      // "." is the volume's root, as a merge names the whole source.
      root_ = query.source == u"." ? std::u16string(u"/") : TrimSeparators(query.source);
      target_ = query.destination.empty() ? root_ : TrimSeparators(query.destination);
      FileEntry entry;
      CheckCancel(cancel_);
      if (!tree_.Stat(root_, entry)) {
        // A query that names nothing covers nothing.
        (void)tree_.TakeError();
        continue;
      }
      path_ = Common::WalkPath();
      if (!Visit(entry, visit)) return;
    }
  }

 private:
  bool Ignored(const FileEntry& entry) const {
    return ignore_.count(entry.path) != 0 || (!entry.name.empty() && ignore_.count(entry.name) != 0);
  }

  std::u16string Destination(const std::u16string& path) const {
    if (root_ == u"/" || root_ == u"\\") {
      if (target_ == u"/" || target_ == u"\\") return path;
      return target_ + path;
    }
    return target_ + path.substr(std::min(root_.size(), path.size()));
  }

  bool Visit(const FileEntry& entry, const Visitor& visit) {
    CheckCancel(cancel_);
    if (Ignored(entry)) return true;
    if (!entry.directory) {
      if (request_.MovedPaths().count(entry.path) != 0) return true;
      const std::u16string directory = entry.path.substr(0, entry.path.size() - entry.name.size());
      if (filter_ != nullptr && filter_->Match(directory, entry)) return true;
      return visit(entry, Destination(entry.path));
    }
    EnterDirectory(path_, entry);
    std::vector<FileEntry> entries;
    if (!tree_.List(entry.path, entries)) ThrowTreeError(tree_, COMMON_LINE_TAG);
    std::sort(entries.begin(), entries.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    for (const FileEntry& child : entries)
      if (!Visit(child, visit)) return false;
    path_.Leave();
    return true;
  }

  browse_dir& tree_;
  const CopyRequest& request_;
  FileFilter* filter_;
  const IgnoreList& ignore_;
  volatile bool* cancel_;
  std::u16string root_;
  std::u16string target_;
  Common::WalkPath path_;
};

// The batch copy walks and changes the tree through browse_dir; a root that
// only opens directories cannot serve it.
browse_dir& TreeOf(const VolumeAccess& access) {
  browse_dir* tree = access.Tree();
  if (tree == nullptr)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  return *tree;
}

// Records a file of several names in `links`; true when one of its other
// names was met before.
bool MetBefore(const FileEntry& file, SharedFileMap& links) {
  if (file.linkCount <= 1 || file.fileId.empty()) return false;
  SharedFile& shared = links[file.fileId];
  const bool seen = shared.met != 0;
  ++shared.met;
  shared.links = file.linkCount;
  shared.size = file.allocatedSize;
  shared.paths.insert(file.path);
  return seen;
}

CopyStatistics CountOn(browse_dir& tree, const CopyRequest& request, FileFilter* filter, SharedFileMap& links,
                       volatile bool* cancel, const IgnoreList& ignore) {
  CopyStatistics statistics;
  Walker(tree, request, filter, ignore, cancel).Run([&](const FileEntry& file, const std::u16string&) {
    if (MetBefore(file, links)) return true;
    statistics.bytes += file.allocatedSize;
    ++statistics.entries;
    return true;
  });
  return statistics;
}

class InteractorBase : public Interactor {
 public:
  InteractorBase(VolumeAccess source, VolumeAccess target, Callback* callback, volatile bool* cancel)
      : source_(std::move(source)), target_(std::move(target)), callback_(callback), cancel_(cancel) {
    (void)TreeOf(source_);
    (void)TreeOf(target_);
  }

  CopyStatistics Count(CopyRequest& request) override {
    SharedFileMap links;
    return CountOn(TreeOf(source_), request, request.GetFilter().get(), links, cancel_, request.GetIgnoreList());
  }

  void Move(CopyRequest& request, ProgressObserver* observer, uint64_t budget) override {
    const uint64_t total = budget != 0 ? budget : Count(request).bytes;
    uint64_t used = 0;
    Prepare();
    Walker(TreeOf(source_), request, request.GetFilter().get(), request.GetIgnoreList(), cancel_)
        .Run([&](const FileEntry& file, const std::u16string& destination) {
          CheckCancel(cancel_);
          auto& written = request.WrittenLinks();
          const auto link = file.fileId.empty() ? written.end() : written.find(file.fileId);
          if (link != written.end()) {
            MoveLink(link->second, file, destination, request);
            return true;
          }
          // Files without data fit any budget.
          if (budget != 0 && file.allocatedSize != 0 && file.allocatedSize > budget - used) return false;
          MoveFile(file, destination, request);
          if (file.linkCount > 1 && !file.fileId.empty()) written[file.fileId] = destination;
          used += file.allocatedSize;
          request.Moved().Add(CopyStatistics{file.allocatedSize, 1});
          if (observer != nullptr && total != 0) observer->OnProgress(std::min(used, total), total);
          if (callback_ != nullptr) callback_->OnFileDone(file.path, destination);
          return true;
        });
    Finish();
  }

 protected:
  virtual void Prepare() {}
  virtual void MoveFile(const FileEntry& file, const std::u16string& destination, CopyRequest& request) = 0;
  virtual void MoveLink(const std::u16string& written, const FileEntry& file, const std::u16string& destination,
                        CopyRequest& request) = 0;
  virtual void Finish() {}

  VolumeAccess source_;
  VolumeAccess target_;
  Callback* callback_;  // not owned
  volatile bool* cancel_;
};

class RealInteractor : public InteractorBase {
 public:
  using InteractorBase::InteractorBase;

 protected:
  void MoveFile(const FileEntry& file, const std::u16string& destination, CopyRequest&) override {
    browse_dir& from = TreeOf(source_);
    browse_dir& to = TreeOf(target_);
    if (file.allocatedSize > to.GetFreeBytes()) {
      (void)to.Flush();
      Error::Throw(COMMON_LINE_TAG, Codes::kTargetFull, kTargetFullText);
    }
    std::unique_ptr<ri_file> in = from.OpenRead(file.path);
    if (!in) ThrowTreeError(from, COMMON_LINE_TAG);
    std::unique_ptr<ro_file> out = to.Create(destination, file);
    if (!out) ThrowTreeError(to, COMMON_LINE_TAG);
    std::vector<char> buffer(kPieceBytes);
    uint64_t done = 0;
    for (;;) {
      CheckCancel(cancel_);
      uint32_t count = 0;
      in->Read(buffer.data(), kPieceBytes, count);
      if (in->HasError()) ThrowTreeError(*in, COMMON_LINE_TAG);
      if (count == 0) break;
      uint32_t written = 0;
      out->Write(buffer.data(), count, written);
      if (out->HasError()) ThrowTreeError(*out, COMMON_LINE_TAG);
      if (written != count) Error::Throw(COMMON_LINE_TAG, Codes::kTargetFull, kTargetFullText);
      done += count;
      if (callback_ != nullptr) callback_->OnFileProgress(file.path, destination, 0, 0, 0, 0, done);
    }
    out->Flush();
    if (out->HasError()) ThrowTreeError(*out, COMMON_LINE_TAG);
    out.reset();
    in.reset();
    // The source's copy goes only once the target's is on the device.
    if (!to.Flush()) ThrowTreeError(to, COMMON_LINE_TAG);
    if (!from.Remove(file.path)) ThrowTreeError(from, COMMON_LINE_TAG);
  }
  void MoveLink(const std::u16string& written, const FileEntry& file, const std::u16string& destination,
                CopyRequest& request) override {
    browse_dir& from = TreeOf(source_);
    browse_dir& to = TreeOf(target_);
    if (!to.Link(written, destination)) ThrowTreeError(to, COMMON_LINE_TAG);
    if (!to.Flush()) ThrowTreeError(to, COMMON_LINE_TAG);
    if (!from.Remove(file.path)) ThrowTreeError(from, COMMON_LINE_TAG);
    request.Moved().Add(CopyStatistics{0, 1});
  }
  void Finish() override {
    if (!TreeOf(source_).Flush()) ThrowTreeError(TreeOf(source_), COMMON_LINE_TAG);
  }
};

// Writes nothing: what it takes over is kept in the request, against the
// target's free bytes as they were when the batch began.
class VirtualInteractor : public InteractorBase {
 public:
  using InteractorBase::InteractorBase;

 protected:
  void Prepare() override {
    free_ = TreeOf(target_).GetFreeBytes();
  }
  void MoveFile(const FileEntry& file, const std::u16string&, CopyRequest& request) override {
    if (file.allocatedSize > free_) Error::Throw(COMMON_LINE_TAG, Codes::kTargetFull, kTargetFullText);
    free_ -= file.allocatedSize;
    request.MovedPaths().insert(file.path);
  }
  void MoveLink(const std::u16string&, const FileEntry& file, const std::u16string&, CopyRequest& request) override {
    request.MovedPaths().insert(file.path);
    request.Moved().Add(CopyStatistics{0, 1});
  }

 private:
  uint64_t free_ = 0;
};

// One entry of a split's count and everything below it.
void AnalyzeEntry(browse_dir& tree, const FileEntry& entry, FileFilter* filter, SharedFileMap& links,
                  volatile bool* cancel, std::set<std::u16string>& visited, Common::WalkPath& path,
                  CopyStatistics& totals) {
  CheckCancel(cancel);
  if (!visited.insert(entry.path).second) return;
  if (!entry.directory) {
    if (MetBefore(entry, links)) return;
    ++totals.entries;
    const std::u16string directory = entry.path.substr(0, entry.path.size() - entry.name.size());
    if (filter == nullptr || !filter->Match(directory, entry)) totals.bytes += entry.allocatedSize;
    return;
  }
  ++totals.entries;
  EnterDirectory(path, entry);
  std::vector<FileEntry> entries;
  if (!tree.List(entry.path, entries)) ThrowTreeError(tree, COMMON_LINE_TAG);
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  for (const FileEntry& child : entries) AnalyzeEntry(tree, child, filter, links, cancel, visited, path, totals);
  path.Leave();
}

}  // namespace

std::unique_ptr<Interactor> CreateBatchInteractor(VolumeAccess source, VolumeAccess target, Callback* callback,
                                                  volatile bool* cancel) {
  return std::unique_ptr<Interactor>(new RealInteractor(std::move(source), std::move(target), callback, cancel));
}

std::unique_ptr<Interactor> CreateBatchInteractorVirtual(VolumeAccess source, VolumeAccess target,
                                                         Callback* callback, volatile bool* cancel) {
  return std::unique_ptr<Interactor>(new VirtualInteractor(std::move(source), std::move(target), callback, cancel));
}

CopyStatistics AnalyzeTree(browse_dir& tree, const std::u16string& path, FileFilter* filter, SharedFileMap& links,
                           volatile bool* cancel, std::set<std::u16string>& visited) {
  CopyStatistics totals;
  CheckCancel(cancel);
  FileEntry entry;
  const std::u16string root = path == u"." ? std::u16string(u"/") : TrimSeparators(path);
  if (!tree.Stat(root, entry)) {
    // A query that names nothing covers nothing.
    (void)tree.TakeError();
    return totals;
  }
  Common::WalkPath way;
  AnalyzeEntry(tree, entry, filter, links, cancel, visited, way, totals);
  return totals;
}

CopyStatistics CountCopyRequest(const WiseObject<PortionImpl>& source, CopyRequest& request,
                                const WiseObject<FileFilter>& filter, SharedFileMap& links, volatile bool* cancel,
                                const IgnoreList& ignore, uint32_t mode) {
  VolumeAccess access;
  MountVolume(access, source, 0, mode);
  return CountOn(TreeOf(access), request, filter.get(), links, cancel, ignore);
}

// ---- the walk's interactor

namespace {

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
void Interactor::Move(CopyRequest&, ProgressObserver*, uint64_t) {
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}
CopyStatistics Interactor::Count(CopyRequest&) {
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
  for (const CopyQuery& query : queries)
    total += MeasureTree(volume, SourcePathOf(query, style), filter, registry, cancel, excluded);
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
  std::unique_ptr<ri_file> file(source_.root->OpenFile(sourcePath_.c_str(), true));
  if (!file) {
    (void)source_.root->TakeError();
    return false;
  }
  return true;
}

bool InteractorImpl::Dispatch(IncrementalProgressObserver& observer) {
  if (estimating_) {
    HardLinkRegistry& links = job_.hardLinks;
    estimate_ += MeasureTree(source_, sourcePath_, job_.filter, links, cancel_, std::set<std::u16string>());
    return true;
  }
  return HandleHardLink(observer) || HandleLink() || HandleDirectory() || HandleFile(observer);
}

InteractorImpl::Outcome InteractorImpl::Walk(bool remove, IncrementalProgressObserver& observer) {
  if (job_.excluded.count(sourcePath_) != 0) return {false, true};
  const char16_t sourceSeparator = GetPathStyle(source_).separator;
  const PathTranslation translation{GetPathStyle(source_), GetPathStyle(target_)};
  int32_t kind = Kinds::kDirectory;
  try {
    const WiseObject<rio_dir> parent = OpenDirectory(source_, GetParentPath(sourceSeparator, sourcePath_));
    const WiseObject<i_dir::iterator> entry = GetEntryIterator(parent, GetLastComponent(sourceSeparator, sourcePath_));
    if (job_.filter && job_.filter->Match(parent, entry)) return {false, true};
    if (!sourcePath_.empty()) kind = GetEntryType(source_, sourcePath_);
  } catch (const Common::Error& error) {
    // Only a name that is gone counts as done; any other failure to read
    // the entry ends the walk, so nothing unread is reported as moved.
    if (!ErrorChainHas(error, Common::kErrFileNotFound)) throw;
    missing_.push_back(sourcePath_);
    return {true, true};
  }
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
        it->Next();
        child = Walk(remove, observer);
      }
      if (!child.done) childRemove = false;
      if (!child.ok) allOk = false;
    }
    // Only the end of the listing ends it quietly: a listing that fails
    // part way would read as a partial copy, under Move a partial removal.
    if (it) {
      Common::Error error = it->TakeError();
      if (error.Failed() && error.Code() != Common::kErrFileEnd) throw error;
    }
    remove = childRemove;
  }
  if (!HandledInPass(kind)) return {false, false};
  bool taken = false;
  try {
    taken = Dispatch(observer);
  } catch (const Common::Error& error) {
    ThrowNamingEntry(error, sourcePath_);
  }
  if (!taken) return {false, false};
  if (!remove) return {false, allOk};
  if (sourcePath_.empty() || RemovableKind(GetEntryType(source_, sourcePath_))) {
    // What the target took of the entry is on its device before the source
    // lets go of it.
    FlushTarget();
    RemoveSource();
  }
  return {true, true};
}

InteractorImpl::Outcome InteractorImpl::WalkQuery(const CopyQuery& query, bool remove,
                                                  IncrementalProgressObserver& observer) {
  const SlotKeeper keeper(sourcePath_, targetPath_);
  SetSlotsFrom(query);
  return Walk(remove, observer);
}

TreeSize InteractorImpl::Estimate(CopyJob& job) {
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
  try {
    RunQueries(remove, observer);
  } catch (const StatusException& status) {
    if (status.status == StatusException::kNoRoom)
      Error::Throw(COMMON_LINE_TAG, kNoRoomCode, kTargetFullText);
  }
  // Done, or handed back to wait for room: either way only once a flush
  // covers every write.
  FlushTarget();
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
