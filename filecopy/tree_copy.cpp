#include "filecopy/tree_copy.h"

#include <map>
#include <memory>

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

struct TreeCopyState {
  rio_dir* top = nullptr;
  uint32_t flags = 0;
  bool pending = false;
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
  Common::Error e = CopyEntryThroughBackupStream(&source, id.get(), &target, name.c_str(), !directory, pending,
                                                 perFile.get(), state.flags, 0);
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
        target = targetParent.get();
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
      RestoreDirectoryTimes(*at, *target, childName, state.flags);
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

Common::Error CopyTop(i_dir* source, rio_dir* target, bool selfMode, bool& pendingRename,
                      advanced_copy_callback* callback, uint32_t consumerFlags) {
  if (source == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  if (target == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
  TreeCopyState state;
  state.top = target;
  state.flags = consumerFlags;
  std::unique_ptr<BackupSizeAccumulator> top;
  if (callback != nullptr) top.reset(new BackupSizeAccumulator(callback, 0));
  Common::Error e = CopyLevel(source, target, selfMode, top.get(), state, std::u16string());
  if (state.pending) pendingRename = true;
  if (e.Failed()) return e;
  return state.skipped;
}

}  // namespace

Common::Error CopyDirectoryTree(i_dir* source, rio_dir* target, bool& pendingRename, advanced_copy_callback* callback,
                                uint32_t consumerFlags) {
  return CopyTop(source, target, true, pendingRename, callback, consumerFlags);
}

Common::Error CopyDirectoryContents(i_dir* source, rio_dir* target, bool& pendingRename,
                                    advanced_copy_callback* callback, uint32_t consumerFlags) {
  return CopyTop(source, target, false, pendingRename, callback, consumerFlags);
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
