// Which files a filtered copy keeps: the directory tree walked through the
// caller's filter, one batch of index entries at a time, recorded as one
// bit per MFT record. Also the hand-over of that bitmap and the list of
// files left out by name or reference.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/file_filter.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace {

const char16_t kI30[] = u"$I30";
constexpr uint32_t kDirectoryFlag = 0x10000000u;
constexpr uint32_t kReparseFlag = 0x400u;
constexpr uint32_t kSymbolicLinkTag = 0xA000000Cu;
constexpr uint32_t kNameSurrogate = 0x20000000u;
constexpr uint64_t kEpochDifference = 116444736000000000ull;
constexpr uint8_t kWin32NameSpace = 1;

int64_t UnixTime(uint64_t t) { return static_cast<int64_t>((t - kEpochDifference) / 10000000ull); }

// Steps 2 and 3 of every entry of a directory listing.
void CheckNameEntry(const uint8_t* entry, uint32_t recordCount, const FileRecord& directory) {
  const uint32_t keyLength = GetLE16(entry + ie::kKeyLength);
  const uint8_t* key = entry + ie::kKey;
  if (keyLength <= fn::kName - 1 || NTFSProcessor::RecordNumberOf(GetLE64(entry + ie::kReference)) >= recordCount ||
      keyLength < fn::kName + 2u * key[fn::kNameLength])
    throw CorruptIndex(COMMON_LINE_TAG);
  const uint64_t parent = GetLE64(key + fn::kParent);
  if (NTFSProcessor::RecordNumberOf(parent) != directory.Number() ||
      static_cast<uint16_t>(parent >> 48) != directory.SequenceNumber())
    throw InvalidFileReference(COMMON_LINE_TAG);
}

bool IsLast(const uint8_t* entry) { return (GetLE32(entry + ie::kFlags) & ie::kLast) != 0; }

}  // namespace

// One directory entry offered to the filter; it lives for one call.
class NTFSProcessor::FileInfo : public BackupFileInfo {
 public:
  FileInfo(NTFSProcessor& processor, uint64_t reference, const char16_t* path, const char16_t* name,
           const uint8_t* key, const uint8_t* dosKey, FileRecord& record, uint32_t context)
      : processor_(processor), reference_(reference), path_(path), name_(name), key_(key), record_(record),
        context_(context) {
    if (key_[fn::kNameSpace] != kWin32NameSpace) return;
    if (dosKey == nullptr) {
      shortPending_ = 1;
      return;
    }
    CopyShortName(dosKey);
  }

  void Next() override { SetNotSupported(COMMON_LINE_TAG); }
  const void* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return name_; }
  const char16_t* GetShortName() override {
    if (shortPending_ != 0) {
      shortPending_ = 0;
      LookUpShortName();
    }
    return shortName_[0] == 0 ? nullptr : shortName_;
  }
  uint64_t GetSize() override { return GetLE64(key_ + fn::kDataSize); }
  uint64_t GetAllocatedSize() override { return GetLE64(key_ + fn::kAllocatedSize); }
  uint32_t IsDirectory() override {
    const uint32_t f = GetLE32(key_ + fn::kFileAttributes);
    const bool directory = (f & kDirectoryFlag) != 0;
    if ((f & kReparseFlag) == 0) return directory ? 128 : 0;
    const uint32_t tag = GetLE32(key_ + fn::kReparseTag);
    if (tag == kSymbolicLinkTag) return directory ? 151 : 5;
    if (!directory) return 0;
    return (tag & kNameSurrogate) != 0 ? 150 : 128;
  }
  int64_t GetModificationTime() override { return UnixTime(GetLE64(key_ + fn::kModificationTime)); }
  int64_t GetBirthTime() override { return UnixTime(GetLE64(key_ + fn::kCreationTime)); }
  int64_t GetAccessTime() override { return UnixTime(GetLE64(key_ + fn::kAccessTime)); }
  int32_t GetAttributes() override {
    uint32_t f = GetLE32(key_ + fn::kFileAttributes);
    const bool directory = (f & kDirectoryFlag) != 0;
    f &= ~(kDirectoryFlag | 0x10u);
    if (directory) f |= 0x10u;
    return static_cast<int32_t>(f);
  }
  bool IsHidden() override { return (GetLE32(key_ + fn::kFileAttributes) & 0x2u) != 0; }
  uint32_t GetLinkCount() override {
    if (linkCount_ >= 0) return static_cast<uint32_t>(linkCount_);
    linkCount_ = 1;
    try {
      NewHandlerGuard guard;
      LoadRecord();
      linkCount_ = GetLE16(record_.Data() + frh::kLinkCount);
    } catch (const NotEnoughMemory&) {
      throw;
    } catch (const Common::Error&) {
    }
    return static_cast<uint32_t>(linkCount_);
  }
  uint64_t GetFileId() override { return reference_; }
  uint32_t GetFilterContext() override { return context_; }
  const char16_t* GetPath() override { return path_; }

 private:
  void LoadRecord() {
    record_.Load(RecordNumberOf(reference_));
    record_.CheckReference(reference_);
  }

  // A DOS name from a $FILE_NAME value; a longer one than the buffer holds
  // gives none.
  void CopyShortName(const uint8_t* value) {
    const uint32_t units = value[fn::kNameLength];
    if (units > 15) return;
    for (uint32_t i = 0; i < units; ++i) shortName_[i] = static_cast<char16_t>(GetLE16(value + fn::kName + 2 * i));
    shortName_[units] = 0;
  }

  bool TryDosName(const uint8_t* attribute) {
    if (IsNonResident(attribute) || AttributeValueLength(attribute) < fn::kName) return false;
    const uint8_t* v = AttributeValue(attribute);
    if (v[fn::kNameSpace] != fn::kDosNameSpace || GetLE64(v + fn::kParent) != GetLE64(key_ + fn::kParent)) return false;
    if (AttributeValueLength(attribute) < fn::kName + 2u * v[fn::kNameLength]) return false;
    CopyShortName(v);
    return true;
  }

  void LookUpShortName() {
    try {
      NewHandlerGuard guard;
      LoadRecord();
      uint8_t* a = record_.FirstAttribute();
      for (; GetLE32(a + attr::kType) != attr::kEnd; a = NextAttribute(a))
        if (GetLE32(a + attr::kType) == type::kFileName && TryDosName(a)) return;
      if (GetLE16(record_.Data() + frh::kLinkCount) < 2) return;
      AttrSet set(record_);
      if (set.ListLength() == 0) return;
      bool found = false;
      set.EnumAttrs(type::kFileName, [&](uint8_t* attribute, AttrSet&) {
        if (!found) found = TryDosName(attribute);
      });
    } catch (const NotEnoughMemory&) {
      throw;
    } catch (const Common::Error&) {
      shortName_[0] = 0;
    }
  }

  NTFSProcessor& processor_;
  uint64_t reference_;
  const char16_t* path_;
  const char16_t* name_;
  const uint8_t* key_;
  char16_t shortName_[16] = {};
  uint8_t shortPending_ = 0;
  int32_t linkCount_ = -1;
  FileRecord& record_;
  uint32_t context_;
};

// The walk of the tree: directories depth first, each listed in batches.
class NTFSProcessor::FileFilterTraverser : public NTFSProcessor::IndexTraverser {
 public:
  struct Node {
    uint64_t reference = 0;
    std::u16string path;
    std::vector<uint8_t> image;
    uint32_t state = FileFilter::kKeepAndEnter;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    size_t nextChild = 0;
  };

  FileFilterTraverser(NTFSProcessor& processor, FileRecord& record, FileFilter* filter, uint32_t context)
      : processor_(processor), record_(record), filter_(filter), context_(context) {
    result_.Reset(processor.MftRecordCount());
    for (uint32_t r = 0; r < kSystemRecords && r < result_.BitCount(); ++r) result_.Set(r, true);
    root_.reference = MakeFileReference(record::kRoot, 0);
    current_ = &root_;
    listed_.Reset(processor.MftRecordCount());
    if (record::kRoot < listed_.BitCount()) listed_.Set(record::kRoot, true);
  }

  Node* Current() const { return current_; }
  Bitmap& Result() { return result_; }

  // Moves to the next directory to list; false when the walk is over. A
  // directory listed twice (an entry leading back up the tree) is damage.
  bool Advance() {
    for (;;) {
      if (current_->nextChild < current_->children.size()) {
        current_ = current_->children[current_->nextChild++].get();
        const uint32_t number = RecordNumberOf(current_->reference);
        if (number >= listed_.BitCount() || listed_.Test(number)) throw CorruptIndex(COMMON_LINE_TAG);
        listed_.Set(number, true);
        return true;
      }
      Node* parent = current_->parent;
      current_->children.clear();
      if (parent == nullptr) return false;
      parent->children[parent->nextChild - 1].reset();
      current_ = parent;
    }
  }

  void OnEntry(uint32_t, const uint8_t* entry) override {
    if (IsLast(entry)) return;
    CheckNameEntry(entry, processor_.MftRecordCount(), record_);
    batch_.push_back(entry);
  }

  void OnFlush() override {
    if (batch_.empty()) return;
    std::stable_sort(batch_.begin(), batch_.end(), [](const uint8_t* a, const uint8_t* b) {
      return static_cast<uint32_t>(GetLE64(a + ie::kReference)) < static_cast<uint32_t>(GetLE64(b + ie::kReference));
    });
    for (size_t i = 1; i < batch_.size(); ++i) {
      const uint64_t a = GetLE64(batch_[i - 1] + ie::kReference);
      const uint64_t b = GetLE64(batch_[i] + ie::kReference);
      if (static_cast<uint32_t>(a) == static_cast<uint32_t>(b) && a != b) throw InvalidFileReference(COMMON_LINE_TAG);
    }
    std::u16string path = current_ == &root_ ? std::u16string() : current_->path;
    path += u'/';
    const size_t nameAt = path.size();
    FileRecord shared(processor_, false);
    const bool inRoot = current_ == &root_;
    for (size_t i = 0; i < batch_.size(); ++i) {
      const uint8_t* entry = batch_[i];
      const uint8_t* key = entry + ie::kKey;
      const uint64_t reference = GetLE64(entry + ie::kReference);
      const uint32_t r = RecordNumberOf(reference);
      const uint32_t units = key[fn::kNameLength];
      path.resize(nameAt + units);
      for (uint32_t u = 0; u < units; ++u) path[nameAt + u] = static_cast<char16_t>(GetLE16(key + fn::kName + 2 * u));
      const char16_t* name = path.c_str() + nameAt;
      int32_t d;
      if (units == 1 && name[0] == u'.') {
        d = FileFilter::kLeaveOut;
      } else if (r < kSystemRecords) {
        d = FileFilter::kKeepAll;
      } else if (processor_.RecordFilteringOn() && !processor_.IsRecordKept(r)) {
        d = FileFilter::kLeaveOut;
      } else if (key[fn::kNameSpace] == fn::kDosNameSpace) {
        d = FileFilter::kLeaveOut;
      } else if (processor_.excludePagefiles_ != 0 && IsUnmovableFileNameW(name, inRoot)) {
        d = FileFilter::kLeaveOut;
      } else if (current_->state == FileFilter::kKeepAll) {
        d = FileFilter::kKeepAll;
      } else {
        const uint8_t* dosKey = nullptr;
        if (key[fn::kNameSpace] == kWin32NameSpace) dosKey = FindDosNeighbour(i, r);
        FileInfo info(processor_, reference, path.c_str(), name, key, dosKey, shared, context_);
        d = filter_->Decide(info);
        if (d < 0 || d > FileFilter::kKeepIfAnyBelow) throw Canceled(COMMON_LINE_TAG);
      }
      if (d == FileFilter::kKeep || d == FileFilter::kKeepAndEnter || d == FileFilter::kKeepAll) {
        result_.Set(r, true);
        for (Node* n = current_; n != nullptr && n->state == FileFilter::kKeepIfAnyBelow; n = n->parent) {
          result_.Set(RecordNumberOf(n->reference), true);
          n->state = FileFilter::kKeepAndEnter;
        }
      }
      const bool directory = (GetLE32(key + fn::kFileAttributes) & kDirectoryFlag) != 0;
      if (directory && (d == FileFilter::kKeepAndEnter || d == FileFilter::kKeepAll || d == FileFilter::kKeepIfAnyBelow)) {
        auto child = std::make_unique<Node>();
        child->reference = reference;
        child->state = static_cast<uint32_t>(d);
        child->path = path;
        child->parent = current_;
        if (shared.Loaded() && shared.Number() == r) {
          child->image.resize(processor_.BytesPerMftRecord());
          shared.Save(child->image.data());
        }
        current_->children.push_back(std::move(child));
      }
    }
    batch_.clear();
  }

 private:
  const uint8_t* FindDosNeighbour(size_t i, uint32_t r) const {
    auto match = [&](size_t j) {
      const uint8_t* e = batch_[j];
      return static_cast<uint32_t>(GetLE64(e + ie::kReference)) == r && e[ie::kKey + fn::kNameSpace] == fn::kDosNameSpace;
    };
    for (size_t j = i; j-- > 0;) {
      if (static_cast<uint32_t>(GetLE64(batch_[j] + ie::kReference)) != r) break;
      if (match(j)) return batch_[j] + ie::kKey;
    }
    for (size_t j = i + 1; j < batch_.size(); ++j) {
      if (static_cast<uint32_t>(GetLE64(batch_[j] + ie::kReference)) != r) break;
      if (match(j)) return batch_[j] + ie::kKey;
    }
    return nullptr;
  }

  NTFSProcessor& processor_;
  FileRecord& record_;
  FileFilter* filter_;
  std::vector<const uint8_t*> batch_;
  Node root_;
  Node* current_ = nullptr;
  uint32_t context_;
  Bitmap result_;
  Bitmap listed_;
};

void NTFSProcessor::CollectFileInfo(void* filter, void* context, uint32_t) {
  if (filter == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: no file filter");
  LoadMft();
  FileRecord record(*this, false);
  record.Load(record::kRoot);
  FileFilterTraverser walk(*this, record, static_cast<FileFilter*>(filter),
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
  for (;;) {
    if ((record.Flags() & frh::kDirectory) == 0) throw CorruptIndex(COMMON_LINE_TAG);
    {
      AttrSet set(record);
      TraverseIndex(set, kI30, 4, walk);
    }
    if (!walk.Advance()) break;
    FileFilterTraverser::Node* node = walk.Current();
    const uint32_t number = RecordNumberOf(node->reference);
    record.Load(number, node->image.empty() ? nullptr : node->image.data());
    record.CheckReference(node->reference);
    node->image.clear();
    node->image.shrink_to_fit();
  }
  keptRecords_.Assign(walk.Result());
  keptRecordsOn_ = 1;
}

void NTFSProcessor::TakeUsedInodeBitmap(Bitmap& bitmap) {
  Bitmap swap;
  swap.Assign(bitmap);
  bitmap.Assign(keptRecords_);
  keptRecords_.Assign(swap);
}

void NTFSProcessor::SetFileFilter(Bitmap& filter) {
  keptRecords_.Assign(filter);
  keptRecordsOn_ = 1;
}

void NTFSProcessor::FileList::Append(uint64_t reference) { references_.push_back(reference); }

void NTFSProcessor::FileList::Sort() {
  std::stable_sort(references_.begin(), references_.end(), [](uint64_t a, uint64_t b) {
    return static_cast<uint32_t>(a) < static_cast<uint32_t>(b);
  });
}

uint64_t NTFSProcessor::FileList::Get(uint32_t index) const {
  if (index >= references_.size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid file list index");
  return references_[index];
}

bool NTFSProcessor::FileList::Contains(uint64_t reference) const {
  return std::find(references_.begin(), references_.end(), reference) != references_.end();
}

std::unique_ptr<NTFSProcessor::FileList> NTFSProcessor::BuildExcludedFileList() {
  auto list = std::make_unique<FileList>();
  if (excludePagefiles_ != 0) {
    class PageFiles : public IndexTraverser {
     public:
      PageFiles(NTFSProcessor& p, FileRecord& root, FileList& list) : p_(p), root_(root), list_(list) {}
      void OnEntry(uint32_t, const uint8_t* entry) override {
        if (IsLast(entry)) return;
        CheckNameEntry(entry, p_.MftRecordCount(), root_);
        const uint8_t* key = entry + ie::kKey;
        const uint32_t units = key[fn::kNameLength];
        if (units > 12) return;
        char16_t name[13] = {};
        for (uint32_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(GetLE16(key + fn::kName + 2 * i));
        if (IsUnmovableFileNameW(name, true)) list_.Append(GetLE64(entry + ie::kReference));
      }

     private:
      NTFSProcessor& p_;
      FileRecord& root_;
      FileList& list_;
    };
    FileRecord root(*this, false);
    root.Load(record::kRoot);
    AttrSet set(root);
    PageFiles collector(*this, root, *list);
    TraverseIndex(set, kI30, 4, collector);
  }
  if (excludedFile_ != 0) list->Append(excludedFile_);
  if (list->Count() == 0) return nullptr;
  list->Sort();
  return list;
}

}  // namespace resizer
