#include "filecopy/tree_copy.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "filecopy/entry_copy.h"

namespace Fdisk {
namespace Files {

void BackupSizeAccumulator::OnProgress(uint64_t position) {
  if (total_ != 0 && position > total_) position = total_;
  // A consumer that reports per block must not make the figure go back.
  const uint64_t value = position + base_;
  if (value < last_) return;
  last_ = value;
  inner_->OnProgress(value);
}

void BackupSizeAccumulator::Finish() {
  if (total_ != 0) OnProgress(total_);
}

namespace {

constexpr uint32_t kMessageDrive = 3454;
constexpr uint32_t kVolumeLabelUnits = 128;

// Files of a target that can put its whole file system on stable storage at
// once wait under their temporary names: one barrier covers the batch, then
// each takes its own name, then the folders that changed are flushed. Every
// prefix of that leaves each file absent or whole.
struct SyncBatch {
  struct Move {
    std::u16string temporary, name;
  };
  struct Times {
    std::u16string name;
    uint64_t modification, creation;
  };
  bool enabled = false;
  uint64_t bytes = 0;
  std::vector<Move> moves;
  // Folder times wait for the renames into the folder, which would move them.
  std::vector<Times> times;
  std::set<std::u16string> folders;
  // The caller's files joining this batch, named with it where they can be.
  std::vector<BatchedFile>* joined = nullptr;
};

constexpr size_t kBatchFiles = 4096;
constexpr uint64_t kBatchBytes = 512ull << 20;
// A file up to this size is read whole before it is written: handing each
// piece between two threads costs more than the overlap gains.
constexpr uint64_t kProduceFirstBytes = 1u << 20;

struct TreeCopyState {
  rio_dir* top = nullptr;
  // The parent a copy of the directory itself goes into, kept for the batch.
  std::unique_ptr<rio_dir> ownedTop;
  uint32_t flags = 0;
  bool pending = false;
  SyncBatch batch;
  // Runs the producers of the batched copies.
  ProducerWorker producers;
  // The first name each multi-linked file got in the target, by file id.
  std::map<uint64_t, std::u16string> linked;
  // A directory that could not be copied is left out, but the copy says so.
  Common::Error skipped;
};

bool IsSafeName(rio_dir& target, const char16_t* name) {
  if (name == nullptr || name[0] == 0) return false;
  const std::u16string text(name);
  if (text == u"." || text == u"..") return false;
  for (char16_t c : text)
    if (c == 0 || target.IsSeparator(c) || c == u'/' || c == u'\\') return false;
  return true;
}

std::u16string Join(const std::u16string& base, const std::u16string& name, char16_t separator) {
  return base.empty() ? name : base + separator + name;
}

Common::Error OpenFailed(uint64_t tag, file_object& side) {
  Common::Error e = Common::FileError(tag, Common::kErrFileOpen);
  Common::Error inner = side.TakeError();
  if (inner.Failed()) e.SetReason(inner);
  return e;
}

// The name-only part of an entry: true when a directory of that name whose
// own type is above a plain directory already stands in the target.
bool HoldsRootLikeDirectory(rio_dir& target, const char16_t* name) {
  std::unique_ptr<i_dir::iterator> at(target.GetEntryIterator(name));
  target.TakeError();
  return at && at->GetFileType() > EntryKinds::kDirectory;
}

Common::Error CopyLevel(i_dir* source, rio_dir* target, bool topLevel, advanced_copy_callback* callback,
                        TreeCopyState& state, const std::u16string& relative);

Common::Error SyncTop(TreeCopyState& state, SyncRequest::What what, const char16_t* name) {
  SyncRequest request{ControlCode('S', 'Y', 'N', 'C'), what, name};
  state.top->Control(&request);
  return state.top->TakeError();
}

// Asks the target to rename the whole batch at once, the joined files
// after the copy's own; what it leaves goes one by one. Its failure is not
// the copy's: the renames one by one meet whatever stopped it.
std::vector<uint8_t> RenameAtOnce(TreeCopyState& state, const std::vector<BatchedFile>& joined) {
  const std::vector<SyncBatch::Move>& moves = state.batch.moves;
  std::vector<uint8_t> placed(moves.size() + joined.size(), 0);
  std::vector<const char16_t*> from, to;
  for (const SyncBatch::Move& move : moves) {
    from.push_back(move.temporary.c_str());
    to.push_back(move.name.c_str());
  }
  for (const BatchedFile& file : joined) {
    from.push_back(file.temporary.c_str());
    to.push_back(file.name.c_str());
  }
  RenameBatchRequest request{ControlCode('R', 'N', 'B', 'T'), static_cast<uint32_t>(placed.size()), from.data(),
                             to.data(), placed.data()};
  state.top->Control(&request);
  state.top->TakeError();
  return placed;
}

// The batch's renames (each file landing whole before its name), folder
// times and folder flushes. After a failure the files still waiting are
// removed: none of them is known whole.
Common::Error FlushBatch(TreeCopyState& state) {
  SyncBatch& batch = state.batch;
  static const std::vector<BatchedFile> kNone;
  std::vector<BatchedFile>* joined = batch.joined;
  batch.joined = nullptr;
  const std::vector<BatchedFile>& extra = joined != nullptr ? *joined : kNone;
  for (const BatchedFile& file : extra) {
    const size_t cut = file.name.rfind(state.top->GetSeparator());
    batch.folders.insert(cut == std::u16string::npos ? std::u16string() : file.name.substr(0, cut));
  }
  if (!batch.enabled || (batch.moves.empty() && batch.times.empty() && extra.empty())) return Common::Error();
  std::vector<uint8_t> placed =
      batch.moves.empty() && extra.empty() ? std::vector<uint8_t>() : RenameAtOnce(state, extra);
  for (size_t k = 0; k < extra.size(); ++k) (*joined)[k].placed = placed[batch.moves.size() + k] != 0;
  placed.resize(batch.moves.size());
  const bool left = std::find(placed.begin(), placed.end(), 0) != placed.end();
  Common::Error e = left ? SyncTop(state, SyncRequest::kFileSystem, nullptr) : Common::Error();
  for (size_t i = 0; i < batch.moves.size(); ++i) {
    if (placed[i]) continue;
    const SyncBatch::Move& move = batch.moves[i];
    if (e.Failed()) {
      state.top->DeleteFile(move.temporary.c_str());
      state.top->TakeError();
      continue;
    }
    bool pending = false;
    e = PlaceTemporary(state.top, move.temporary, move.name.c_str(), pending);
    if (pending) state.pending = true;
  }
  for (const SyncBatch::Times& t : batch.times) {
    const uint64_t first = t.modification != 0 ? t.modification : t.creation;
    SetTimesRequest request{ControlCode('S', 'T', 'M', 'E'), 0, t.name.c_str(), first, t.creation, first};
    state.top->Control(&request);
    state.top->TakeError();
  }
  for (const std::u16string& folder : batch.folders) {
    const Common::Error flushed = SyncTop(state, SyncRequest::kFolder, folder.empty() ? nullptr : folder.c_str());
    if (!e.Failed()) e = flushed;
  }
  batch.moves.clear();
  batch.times.clear();
  batch.folders.clear();
  batch.bytes = 0;
  return e;
}

Common::Error CopyOne(i_dir& source, rio_dir& target, i_dir::iterator& at, const char16_t* targetName,
                      advanced_copy_callback* callback, TreeCopyState& state, const std::u16string& relative,
                      bool& enter, std::u16string& childName) {
  const uint32_t type = at.GetFileType();
  const bool directory = type > 127;
  std::u16string name(targetName);
  enter = directory;
  if (type > EntryKinds::kDirectory) {
    // A root-like entry of a browsing tree.
    std::unique_ptr<i_dir::iterator> self(target.GetSelfIterator());
    target.TakeError();
    if (!self) {
      enter = false;
      return Common::Error();
    }
    const uint32_t targetType = self->GetFileType();
    if (targetType == EntryKinds::kDirectory) {
      std::unique_ptr<ri_dir> probe(source.OpenDirectoryAt(&at));
      source.TakeError();
      if (probe) {
        char16_t label[kVolumeLabelUnits + 1] = {0};
        target.GetVolumeLabel(label, kVolumeLabelUnits + 1);
        target.TakeError();
        label[kVolumeLabelUnits] = 0;
        name = MakeFolderNameForRoot(at.GetName(), at.GetDisplayName(), label[0] != 0 ? label : nullptr);
        if (!IsSafeName(target, name.c_str())) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
        target.CreateDirectory(name.c_str(), nullptr);
        Common::Error e = target.TakeError();
        if (e.Failed() && e.Code() != Common::kErrFileExists) return e;
      }
    } else if (targetType == type && type == EntryKinds::kRoot) {
      const char16_t* own = self->GetName();
      if (own != nullptr && own[0] != 0) name = own;
    }
    childName = name;
    return Common::Error();
  }
  childName = name;
  if (directory && HoldsRootLikeDirectory(target, name.c_str())) return Common::Error();

  std::unique_ptr<file_identifier> id(at.GetIdentifier());
  const uint64_t size = directory ? 0 : at.GetSize();
  const char16_t separator = target.GetSeparator();
  const uint64_t fileId = directory ? 0 : at.GetFileId();
  const bool multiLinked = !directory && at.GetLinkCount() >= 2 && fileId != 0;
  if (multiLinked) {
    const auto first = state.linked.find(fileId);
    if (first != state.linked.end()) {
      // The first name may still wait in the batch.
      Common::Error flushed = FlushBatch(state);
      if (flushed.Failed()) return flushed;
      state.top->CreateHardLink(Join(relative, name, separator).c_str(), first->second.c_str());
      Common::Error e = state.top->TakeError();
      if (!e.Failed()) {
        if (callback != nullptr) {
          uint64_t added = size;
          callback->Accumulate(added);
        }
        return Common::Error();
      }
      // A target without links gets the file once more.
      if (e.Code() != Common::kErrNotSupported && e.Code() != Common::kErrFileExists) return e;
    }
  }
  std::unique_ptr<BackupSizeAccumulator> perFile;
  if (callback != nullptr) perFile.reset(new BackupSizeAccumulator(callback, size));
  bool pending = false;
  Common::Error e;
  if (!directory && state.batch.enabled) {
    std::u16string temporary;
    e = CopyEntryUnderTemporaryName(&source, id.get(), &target, name.c_str(), temporary, perFile.get(),
                                    state.flags | BackupFlags::kSyncLater, 0, &state.producers,
                                    size <= kProduceFirstBytes);
    if (!e.Failed() && !temporary.empty()) {
      state.batch.moves.push_back({Join(relative, temporary, separator), Join(relative, name, separator)});
      state.batch.folders.insert(relative);
      state.batch.bytes += size;
      if (state.batch.moves.size() >= kBatchFiles || state.batch.bytes >= kBatchBytes) e = FlushBatch(state);
    }
  } else {
    e = CopyEntryThroughBackupStream(&source, id.get(), &target, name.c_str(), !directory, pending, perFile.get(),
                                     state.flags, 0);
  }
  if (pending) state.pending = true;
  if (directory) {
    // Never entered: its contents would land in whatever stands there.
    if (e.Failed()) {
      enter = false;
      if (!state.skipped.Failed()) state.skipped = e;
    }
    return Common::Error();
  }
  if (perFile) {
    perFile->Finish();
    uint64_t added = size;
    callback->Accumulate(added);
  }
  if (e.Failed()) return e;
  if (multiLinked && state.linked.count(fileId) == 0) state.linked[fileId] = Join(relative, name, separator);
  return Common::Error();
}

}  // namespace

void RestoreDirectoryTimes(i_dir::iterator& at, rio_dir& target, const std::u16string& name, uint32_t flags) {
  if (flags & BackupFlags::kKeepTargetTimes) return;
  const uint64_t modification = at.GetModificationTime();
  const uint64_t creation = at.GetCreationTime();
  if (modification == 0 && creation == 0) return;
  const uint64_t first = modification != 0 ? modification : creation;
  SetTimesRequest request{ControlCode('S', 'T', 'M', 'E'), 0, name.c_str(), first, creation, first};
  target.Control(&request);
  target.TakeError();
}

namespace {

Common::Error CopyLevel(i_dir* source, rio_dir* target, bool topLevel, advanced_copy_callback* callback,
                        TreeCopyState& state, const std::u16string& relative) {
  std::unique_ptr<i_dir::iterator> at(source->CreateIterator());
  if (!at) {
    Common::Error e = source->TakeError();
    if (e.Code() == Common::kErrFileEnd) return Common::Error();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  std::unique_ptr<ri_dir> sourceParent;
  std::unique_ptr<rio_dir> targetParent;
  std::u16string selfName;
  bool selfMode = false;
  if (topLevel) {
    sourceParent.reset(source->OpenDirectory(u".."));
    source->TakeError();
    targetParent.reset(target->OpenDirectory(u".."));
    target->TakeError();
    std::unique_ptr<i_dir::iterator> targetSelf(target->GetSelfIterator());
    target->TakeError();
    if (targetSelf && targetSelf->GetName() != nullptr) selfName = targetSelf->GetName();
    if (sourceParent && targetParent && !selfName.empty()) {
      std::unique_ptr<i_dir::iterator> sourceSelf(source->GetSelfIterator());
      source->TakeError();
      if (sourceSelf) {
        selfMode = true;
        at = std::move(sourceSelf);
        source = sourceParent.get();
        state.ownedTop = std::move(targetParent);
        target = state.ownedTop.get();
        state.top = target;
      }
    }
  }
  for (;;) {
    // Some trees learn that a listing is over only when the entry is asked for.
    const char16_t* entryName = at->HasError() ? nullptr : at->GetName();
    if (at->HasError()) {
      Common::Error e = at->TakeError();
      if (e.Code() == Common::kErrFileEnd) return Common::Error();
      return e;
    }
    if (callback != nullptr && callback->IsCanceled()) return Common::FileError(COMMON_LINE_TAG, Common::kErrCanceled);
    if (callback != nullptr) {
      std::u16string path(source->GetPath() != nullptr ? source->GetPath() : u"");
      if (entryName != nullptr) path += entryName;
      callback->OnFile(path.c_str());
    }
    const char16_t* name = selfMode ? selfName.c_str() : entryName;
    if (!IsSafeName(*target, name)) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
    bool enter = false;
    std::u16string childName;
    Common::Error e = CopyOne(*source, *target, *at, name, callback, state, relative, enter, childName);
    if (e.Failed()) return e;
    if (enter) {
      std::unique_ptr<ri_dir> childSource(source->OpenDirectoryAt(at.get()));
      if (!childSource) return OpenFailed(COMMON_LINE_TAG, *source);
      std::unique_ptr<rio_dir> childTarget(target->OpenDirectory(childName.c_str()));
      if (!childTarget) return OpenFailed(COMMON_LINE_TAG, *target);
      e = CopyLevel(childSource.get(), childTarget.get(), false, callback, state,
                    Join(relative, childName, target->GetSeparator()));
      if (e.Failed()) return e;
      if (state.batch.enabled) {
        if ((state.flags & BackupFlags::kKeepTargetTimes) == 0 &&
            (at->GetModificationTime() != 0 || at->GetCreationTime() != 0))
          state.batch.times.push_back({Join(relative, childName, target->GetSeparator()), at->GetModificationTime(),
                                       at->GetCreationTime()});
      } else {
        RestoreDirectoryTimes(*at, *target, childName, state.flags);
      }
    }
    if (selfMode) return Common::Error();
    at->Next();
  }
}

bool IsInvalidUnit(char16_t c) {
  return c < 32 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
         c == u'\\' || c == u'|';
}

}  // namespace

namespace {

// `target` is the folder `folder` below `top`; `join` adds the caller's
// files to the last batch.
Common::Error CopyTop(i_dir* source, rio_dir* top, rio_dir* target, const std::u16string& folder, bool selfMode,
                      const BatchJoin* join, std::vector<BatchedFile>* joined, bool& pendingRename,
                      advanced_copy_callback* callback, uint32_t consumerFlags) {
  if (source == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  if (target == nullptr || top == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  TreeCopyState state;
  state.top = top;
  state.flags = consumerFlags;
  SyncRequest ask{ControlCode('S', 'Y', 'N', 'C'), SyncRequest::kAsk, nullptr};
  top->Control(&ask);
  state.batch.enabled = !top->TakeError().Failed();
  std::unique_ptr<BackupSizeAccumulator> progress;
  if (callback != nullptr) progress.reset(new BackupSizeAccumulator(callback, 0));
  Common::Error e = CopyLevel(source, target, selfMode, progress.get(), state, folder);
  if (!e.Failed() && join != nullptr && *join) {
    joined->clear();
    e = (*join)(*joined);
    if (!e.Failed()) state.batch.joined = joined;
  }
  // What was copied before a failure is still put in place.
  const Common::Error flushed = FlushBatch(state);
  if (state.pending) pendingRename = true;
  if (e.Failed()) return e;
  if (flushed.Failed()) return flushed;
  return state.skipped;
}

}  // namespace

Common::Error CopyDirectoryTree(i_dir* source, rio_dir* target, bool& pendingRename, advanced_copy_callback* callback,
                                uint32_t consumerFlags) {
  return CopyTop(source, target, target, std::u16string(), true, nullptr, nullptr, pendingRename, callback,
                 consumerFlags);
}

Common::Error CopyDirectoryContents(i_dir* source, rio_dir* target, bool& pendingRename,
                                    advanced_copy_callback* callback, uint32_t consumerFlags) {
  return CopyTop(source, target, target, std::u16string(), false, nullptr, nullptr, pendingRename, callback,
                 consumerFlags);
}

Common::Error CopyDirectoryContentsJoined(i_dir* source, rio_dir& top, const std::u16string& folder, rio_dir* target,
                                          const BatchJoin& join, std::vector<BatchedFile>& joined,
                                          bool& pendingRename, advanced_copy_callback* callback,
                                          uint32_t consumerFlags) {
  return CopyTop(source, &top, target, folder, false, &join, &joined, pendingRename, callback, consumerFlags);
}

void SanitizeFileName(std::u16string& text, uint8_t mode) {
  std::u16string out;
  bool started = false;
  for (char16_t c : text) {
    if (!IsInvalidUnit(c)) {
      out += c;
      started = true;
    } else if (mode == 1 && started) {
      out += u' ';
    }
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  text = out;
}

std::u16string MakeFolderNameForRoot(const char16_t* name, const char16_t* displayName, const char16_t* label) {
  std::u16string n(name != nullptr ? name : u"");
  std::u16string d(displayName != nullptr ? displayName : u"");
  if (n.find(u"//") != std::u16string::npos) {
    SanitizeFileName(n, 1);
    return n;
  }
  if (n.find(u'/') != std::u16string::npos) {
    SanitizeFileName(n, 0);
    SanitizeFileName(d, 0);
    if (!d.empty()) return d;
    return n.size() <= 1 ? std::u16string(u"root") : std::u16string();
  }
  SanitizeFileName(n, 0);
  SanitizeFileName(d, 0);
  if (!d.empty() && d != n) return d;
  d.clear();
  if (label != nullptr) {
    d = label;
    SanitizeFileName(d, 0);
  }
  if (d.empty()) {
    if (n.size() > 1) return n;
    const char16_t* drive = Common::Msg(kMessageDrive);
    if (drive == nullptr || drive[0] == 0) return n;
    d = drive;
  }
  return n.empty() ? d : d + u"(" + n + u")";
}

}  // namespace Files
}  // namespace Fdisk
