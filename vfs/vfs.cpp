#include "vfs/vfs.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/line_tag.h"
#include "common/text.h"
#include "common/trace.h"
#include "vfs/filtered_views.h"
#include "vfs/uri.h"

namespace FileManagement {

namespace {

constexpr int32_t kTraceLevel = 1;
constexpr uint32_t kNotSupported = 0x4000E;
constexpr uint32_t kAlreadyExists = 0x40013;

// Block: the header, the parameter names' offset, the value's offset, then
// the names and the value, so a byte copy is a whole clone.
struct ParamLayout {
  uint32_t names;
  uint32_t value;
};
constexpr uint32_t kLayoutAt = Common::kTextRecordHeaderSize;

const ParamLayout& LayoutOf(const Common::ErrorRecord* rec) {
  return *reinterpret_cast<const ParamLayout*>(reinterpret_cast<const uint8_t*>(rec) + kLayoutAt);
}

void DestroyParam(Common::ErrorRecord* rec) { delete[] reinterpret_cast<uint8_t*>(rec); }

Common::ErrorRecord* CloneParam(const Common::ErrorRecord* rec) {
  uint8_t* block = new (std::nothrow) uint8_t[rec->size];
  if (!block) return nullptr;
  std::memcpy(block, rec, rec->size);
  auto* copy = reinterpret_cast<Common::ErrorRecord*>(block);
  copy->refs = 1;
  copy->reason = nullptr;
  return copy;
}

void ParamText(std::u16string& out, const Common::ErrorRecord* rec) {
  const auto* text = reinterpret_cast<const char16_t*>(rec->text);
  if (text) out.assign(text); else out.clear();
}

uint64_t ParamNumber(const Common::ErrorRecord*, const char*) { return 0; }

const char* ParamNames(const Common::ErrorRecord* rec) {
  return reinterpret_cast<const char*>(rec) + LayoutOf(rec).names;
}

const char* ParamString(const Common::ErrorRecord*, const char* name) {
  return name && std::strcmp(name, "$module") == 0 ? Common::kModuleId : nullptr;
}

const char16_t* ParamWide(const Common::ErrorRecord* rec, const char* name) {
  if (!name) return nullptr;
  const char* names = ParamNames(rec);
  const char* comma = std::strchr(names, ',');
  const size_t length = comma ? static_cast<size_t>(comma - names) : std::strlen(names);
  if (std::strlen(name) != length || std::strncmp(names, name, length) != 0) return nullptr;
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(rec) + LayoutOf(rec).value);
}

const Common::ErrorKind kParamErrorKind = {DestroyParam, CloneParam, ParamText,  ParamNumber,
                                           ParamString,  ParamWide,  ParamNames};

[[noreturn]] void ThrowTraced(const Common::Error& error) {
  Common::TraceError(kTraceLevel, error);
  throw error;
}

// The "SPWD" request: the credentials for the path below the directory.
struct LoginRequest {
  uint32_t code;
  const char16_t* user;
  const char16_t* password;
  const char16_t* path;
};

void SendLoginCredentials(file_object& object, const LoginCredentials& credentials, const std::u16string& path,
                          bool force) {
  if (credentials.user.empty() && !force) return;
  LoginRequest request{ControlCode('S', 'P', 'W', 'D'), credentials.user.c_str(), credentials.password.c_str(),
                       path.empty() ? nullptr : path.c_str()};
  object.Control(&request);
  const Common::Error error = object.TakeError();
  if (!error.Failed() || error.Code() == kNotSupported || error.Code() == kAlreadyExists) return;
  ThrowTraced(error);
}

bool IsDirectoryAccessible(i_dir& dir) {
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (!self) return false;
  if (self->GetFileType() == 142) {
    std::unique_ptr<i_dir::iterator> listing(dir.CreateIterator());
    if (!listing) return false;
  }
  return true;
}

// A prefix parsed once: every URI the VFS makes is it with another query,
// written once an entry. A text that does not parse is parsed again at each
// use, so that its error comes where it always came.
class ParsedPrefix {
 public:
  explicit ParsedPrefix(const std::u16string& text) : text_(text) {
    try {
      writer_.reset(new UriQueryWriter(URI(text)));
    } catch (const Common::Error&) {
      writer_.reset();
    }
  }
  std::u16string WithQuery(const std::u16string& query) const {
    return writer_ ? writer_->Write(query) : MakeUriWithQuery(text_, query);
  }

 private:
  std::u16string text_;
  std::unique_ptr<const UriQueryWriter> writer_;
};

class SimpleVFS : public SimpleVFSBase {
 public:
  SimpleVFS(std::unique_ptr<i_dir> root, const std::u16string& prefix)
      : root_(std::move(root)), prefix_(prefix), parsed_(prefix) {}
  std::u16string GetPrefix() override { return prefix_; }
  std::u16string MakeUri(i_dir* dir) override { return parsed_.WithQuery(GetDirPath(*dir)); }
  std::u16string MakeUriOfKind(i_dir* dir, uint32_t kind) override { return parsed_.WithQuery(GetDirPath(*dir, kind)); }
  i_dir* OpenRoot() override {
    std::unique_ptr<i_dir> opened(root_->OpenDirectory(u"."));
    CheckOpened(*root_, opened.get());
    SendLoginCredentials(*opened, Credentials(), std::u16string(), false);
    return opened.release();
  }

 private:
  std::unique_ptr<i_dir> root_;
  std::u16string prefix_;
  const ParsedPrefix parsed_;
};

// The base with the start path as query, written once.
std::unique_ptr<const std::u16string> PrefixOf(const std::u16string& base, const std::u16string& startPath) {
  try {
    return std::unique_ptr<const std::u16string>(new std::u16string(MakeUriWithQuery(base, startPath)));
  } catch (const Common::Error&) {
    return nullptr;
  }
}

class SimpleVFS2 : public SimpleVFSBase {
 public:
  SimpleVFS2(const std::u16string& base, std::unique_ptr<i_dir> root, const std::u16string& startPath)
      : base_(base),
        root_(std::move(root)),
        startPath_(startPath),
        prefix_(PrefixOf(base, startPath)),
        parsed_(prefix_ ? *prefix_ : std::u16string()) {}
  std::u16string GetPrefix() override { return prefix_ ? *prefix_ : MakeUriWithQuery(base_, startPath_); }
  std::u16string MakeUri(i_dir* dir) override {
    return prefix_ ? parsed_.WithQuery(GetDirPath(*dir)) : SimpleVFSBase::MakeUri(dir);
  }
  std::u16string MakeUriOfKind(i_dir* dir, uint32_t kind) override {
    return prefix_ ? parsed_.WithQuery(GetDirPath(*dir, kind)) : SimpleVFSBase::MakeUriOfKind(dir, kind);
  }
  i_dir* OpenRoot() override {
    SendLoginCredentials(*root_, Credentials(), startPath_, false);
    std::unique_ptr<i_dir> opened(root_->OpenDirectory(startPath_.empty() ? u"." : startPath_.c_str()));
    CheckOpened(*root_, opened.get());
    return opened.release();
  }

 private:
  std::u16string base_;
  std::unique_ptr<i_dir> root_;
  std::u16string startPath_;
  // Null when the base and start path make no URI: then every use fails
  // as it always did.
  const std::unique_ptr<const std::u16string> prefix_;
  const ParsedPrefix parsed_;
};

}  // namespace

Common::Error ParamError(uint64_t lineTag, uint32_t code, const char16_t* text, const char* name,
                         const std::u16string& value) noexcept {
  std::string names = std::string(name ? name : "") + ",$module";
  const uint32_t namesAt = kLayoutAt + static_cast<uint32_t>(sizeof(ParamLayout));
  // UTF-16 units stay aligned on two bytes.
  const uint32_t valueAt = (namesAt + static_cast<uint32_t>(names.size()) + 1 + 1) & ~1u;
  const uint32_t size = valueAt + static_cast<uint32_t>((value.size() + 1) * sizeof(char16_t));
  uint8_t* block = new (std::nothrow) uint8_t[size];
  if (!block) return Common::Error::NoMemoryError();
  std::memset(block, 0, size);
  auto* rec = reinterpret_cast<Common::ErrorRecord*>(block);
  rec->refs = 1;
  rec->code = code;
  rec->reason = nullptr;
  rec->kind = &kParamErrorKind;
  rec->lineTag = lineTag;
  rec->size = size;
  // Message-table texts live as long as the process.
  rec->text = reinterpret_cast<uintptr_t>(text);
  ParamLayout layout{namesAt, valueAt};
  std::memcpy(block + kLayoutAt, &layout, sizeof layout);
  std::memcpy(block + namesAt, names.c_str(), names.size() + 1);
  std::memcpy(block + valueAt, value.c_str(), (value.size() + 1) * sizeof(char16_t));
  return Common::Error::Adopt(rec);
}

void ThrowPendingError(file_object* object) {
  if (!object) ThrowTraced(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
  const uint32_t code = object->LastError().Code();
  if (code != 0 && code != Common::kErrFileEnd) ThrowTraced(object->TakeError());
}

void CheckOpened(file_object& parent, file_object* opened) {
  if (opened) return ThrowPendingError(opened);
  Common::Error error = parent.TakeError();
  if (!error.Failed()) error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  ThrowTraced(error);
}

std::u16string GetDirPath(i_dir& dir) {
  const char16_t* p = dir.GetPath();
  if (!p || !*p) return std::u16string();
  std::u16string text(p);
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (self && !self->HasError() && self->GetFileType() < EntryKinds::kDirectory && text.size() > 1 &&
      dir.IsSeparator(text.back()))
    text.pop_back();
  return text;
}

std::u16string GetDirPath(i_dir& dir, uint32_t kind) {
  const char16_t* p = dir.GetPath();
  if (!p || !*p) return std::u16string();
  std::u16string text(p);
  if (kind < EntryKinds::kDirectory && text.size() > 1 && dir.IsSeparator(text.back())) text.pop_back();
  return text;
}

std::u16string MakeUriWithQuery(const std::u16string& uri, const std::u16string& query) {
  URI value(uri);
  value.SetQuery(query);
  return value.ToString();
}

std::u16string JoinPath(const std::u16string& base, const std::u16string& name) {
  if (base.empty()) return name;
  // The host's own tree separates with '/'.
  return base.back() == u'/' ? base + name : base + u'/' + name;
}

std::u16string MakeEntryUri(const std::u16string& dirUri, i_dir::iterator& entry) {
  const char16_t* name = entry.GetName();
  if (!name) ThrowTraced(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
  URI value(dirUri);
  value.SetQuery(JoinPath(value.GetQuery(), name));
  return value.ToString();
}

std::u16string SimpleVFSBase::MakeUri(i_dir* dir) { return MakeUriWithQuery(GetPrefix(), GetDirPath(*dir)); }
std::u16string SimpleVFSBase::MakeUriOfKind(i_dir* dir, uint32_t kind) {
  return MakeUriWithQuery(GetPrefix(), GetDirPath(*dir, kind));
}

std::u16string SimpleVFSBase::GetUri(i_dir::iterator* entry) {
  if (EntryKinds::IsDirectory(entry->GetFileType())) {
    std::unique_ptr<i_dir> root(OpenRoot());
    const i_dir::iterator* through = entry;
    if (auto* wrapper = dynamic_cast<IteratorDelegate*>(entry)) through = wrapper->GetDelegate();
    std::unique_ptr<i_dir> opened(root->OpenDirectoryAt(through));
    root.reset();
    if (opened) return MakeUri(opened.get());
  }
  return MakeEntryUri(GetPrefix(), *entry);
}

ro_file* SimpleVFSBase::Open(bool existing) {
  std::unique_ptr<i_dir> root(OpenRoot());
  if (existing && !IsDirectoryAccessible(*root))
    ThrowTraced(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
  std::u16string path = GetDirPath(*root);
  if (path.empty()) ThrowTraced(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
  if (root->IsSeparator(path.back())) {
    if (existing) ThrowTraced(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
    path.pop_back();
  }
  const char16_t* last = path.c_str();
  std::unique_ptr<i_dir> parent(root->OpenDirectoryPath(&last));
  CheckOpened(*root, parent.get());
  std::unique_ptr<ri_dir> duplicate(parent->Duplicate());
  CheckOpened(*parent, duplicate.get());
  rio_dir* writable = nullptr;
  try {
    writable = &WritablePart(*duplicate);
  } catch (const Common::Error&) {
    ThrowTraced(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
  }
  std::unique_ptr<ro_file> file(existing ? writable->OpenFileForWrite(last, false)
                                         : static_cast<ro_file*>(writable->CreateFile(last, false, nullptr)));
  CheckOpened(*writable, file.get());
  return file.release();
}

std::u16string NormalizedVFSDelegateTraits::Apply(const std::u16string& text) {
  std::u16string lower = text;
  if (!Common::ToLower(lower)) lower = text;
  for (char16_t& c : lower)
    if (c == u'\\') c = u'/';
  return lower;
}

std::unique_ptr<VFS> MakeSimpleVFS(std::unique_ptr<i_dir> root, const std::u16string& prefix) {
  return std::unique_ptr<VFS>(new SimpleVFS(std::move(root), prefix));
}

std::unique_ptr<VFS> MakeSimpleVFS2(const std::u16string& base, std::unique_ptr<i_dir> root,
                                    const std::u16string& startPath) {
  return std::unique_ptr<VFS>(new SimpleVFS2(base, std::move(root), startPath));
}

}  // namespace FileManagement
