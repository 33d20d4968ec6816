#pragma once
// One opened location of the virtual file system and the providers that
// make them. A VFS opens the tree it stands for and names that tree's
// directories and entries as URI text; everything it answers belongs to the
// caller. Failures are thrown as Common::Error records.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace FileManagement {

// Codes of the virtual file system (facility 0x92) and their texts'
// message-table entries; each carries the UTF-16 parameter "uri".
namespace VfsCodes {
constexpr uint32_t kInvalidPath = 0x920040;
constexpr uint32_t kNoMounter = 0x920041;
constexpr uint32_t kMountFailed = 0x920042;
constexpr uint32_t kInvalidPathText = 7896;
constexpr uint32_t kNoMounterText = 7897;
constexpr uint32_t kMountFailedText = 7898;
}  // namespace VfsCodes

struct LoginCredentials {
  std::u16string user;
  std::u16string password;
};

// Property names (and values) a VFS adds about itself, in the order added.
class PropertyList {
 public:
  void Add(const std::u16string& name, const std::u16string& value) { items_.emplace_back(name, value); }
  // Adds the name unless it is there already.
  void Insert(const std::u16string& name, const std::u16string& value) {
    for (const auto& item : items_)
      if (item.first == name) return;
    Add(name, value);
  }
  const std::vector<std::pair<std::u16string, std::u16string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> items_;
};

class VFS {
 public:
  virtual std::u16string GetPrefix() = 0;
  virtual void SetLoginCredentials(const LoginCredentials& credentials) = 0;
  virtual i_dir* OpenRoot() = 0;
  // The target as a file for writing: the existing one, or a new one.
  virtual ro_file* Open(bool existing) = 0;
  // The entry an iterator over OpenRoot's directory (or one below) stands on.
  virtual std::u16string GetUri(i_dir::iterator* entry) = 0;
  virtual std::u16string MakeUri(i_dir* dir) = 0;
  // MakeUri for a caller that knows the directory's own kind already.
  virtual std::u16string MakeUriOfKind(i_dir* dir, uint32_t) { return MakeUri(dir); }
  virtual void FillProperties(PropertyList& properties) = 0;
  virtual ~VFS() = default;
};

class VFSProvider {
 public:
  // A new VFS owned by the caller, for the provider's argument text.
  virtual VFS* CreateVFS(const std::u16string& argument) = 0;
  virtual VFS* CreateVFSWith(const std::u16string& argument) = 0;
  virtual ~VFSProvider() = default;
};

struct DefaultVFSDelegateTraits {
  static std::u16string Apply(const std::u16string& text) { return text; }
};

// Lower case (ICU; unchanged when that fails), '\' written '/'.
struct NormalizedVFSDelegateTraits {
  static std::u16string Apply(const std::u16string& text);
};

// Forwards everything to an owned inner VFS; the texts it answers pass
// through the traits.
template <class Traits>
class VFSDelegateTempl : public VFS {
 public:
  explicit VFSDelegateTempl(std::unique_ptr<VFS> inner) : inner_(std::move(inner)) {}
  void SetLoginCredentials(const LoginCredentials& credentials) override { inner_->SetLoginCredentials(credentials); }
  i_dir* OpenRoot() override { return inner_->OpenRoot(); }
  ro_file* Open(bool existing) override { return inner_->Open(existing); }
  std::u16string GetPrefix() override { return Traits::Apply(inner_->GetPrefix()); }
  std::u16string GetUri(i_dir::iterator* entry) override { return Traits::Apply(inner_->GetUri(entry)); }
  std::u16string MakeUri(i_dir* dir) override { return Traits::Apply(inner_->MakeUri(dir)); }
  void FillProperties(PropertyList& properties) override { inner_->FillProperties(properties); }

 protected:
  VFS& Inner() { return *inner_; }
  // An owner whose other parts must outlive the inner VFS lets it go first.
  void ResetInner() { inner_.reset(); }

 private:
  std::unique_ptr<VFS> inner_;
};

// The shared bodies of the credentials, the file, and the URIs of entries
// and directories: the VFS's URI with the entry's path as query.
class SimpleVFSBase : public VFS {
 public:
  void SetLoginCredentials(const LoginCredentials& credentials) override { credentials_ = credentials; }
  ro_file* Open(bool existing) override;
  std::u16string GetUri(i_dir::iterator* entry) override;
  std::u16string MakeUri(i_dir* dir) override;
  std::u16string MakeUriOfKind(i_dir* dir, uint32_t kind) override;
  void FillProperties(PropertyList&) override {}

 protected:
  const LoginCredentials& Credentials() const { return credentials_; }

 private:
  LoginCredentials credentials_;
};

// A whole tree under a prefix.
std::unique_ptr<VFS> MakeSimpleVFS(std::unique_ptr<i_dir> root, const std::u16string& prefix);
// A directory of a tree: the start path below the root, opened as one name.
std::unique_ptr<VFS> MakeSimpleVFS2(const std::u16string& base, std::unique_ptr<i_dir> root,
                                    const std::u16string& startPath);

// Throws the opened object's pending error (not the end of a listing), or
// 0x40007 when nothing came back; each throw traced at level 1.
void ThrowPendingError(file_object* object);
// After an open: nothing opened throws the parent's pending error (0x40007
// when none); an opened object with an error throws that.
void CheckOpened(file_object& parent, file_object* opened);
// The directory's path; a plain entry's trailing separator dropped.
std::u16string GetDirPath(i_dir& dir);
std::u16string GetDirPath(i_dir& dir, uint32_t kind);
std::u16string MakeUriWithQuery(const std::u16string& uri, const std::u16string& query);
std::u16string JoinPath(const std::u16string& base, const std::u16string& name);
std::u16string MakeEntryUri(const std::u16string& dirUri, i_dir::iterator& entry);

// A record with the message-table text and one UTF-16 parameter `name`
// besides the module ("name,$module").
Common::Error ParamError(uint64_t lineTag, uint32_t code, const char16_t* text, const char* name,
                         const std::u16string& value) noexcept;

}  // namespace FileManagement
