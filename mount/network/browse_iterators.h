#pragma once
// Building blocks of the network browse trees: a directory that refuses
// every file and change, an iterator of one fixed entry, the identifier of
// a named entry, and iterators over a share browser's own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "mount/network/share_browser.h"

namespace Network {

// Kind words of the network entries.
constexpr uint32_t kKindNetwork = 146;
constexpr uint32_t kKindWorkgroup = 140;
constexpr uint32_t kKindHost = 141;
constexpr uint32_t kKindShare = 142;
constexpr uint32_t kKindShareDir = 132;

// A name and the id bytes that go with it.
class NameIdentifier final : public file_identifier {
 public:
  explicit NameIdentifier(std::u16string name, std::string bytes = std::string())
      : name_(std::move(name)), bytes_(std::move(bytes)) {}
  file_identifier* Clone() const override { return new NameIdentifier(name_, bytes_); }
  const char16_t* GetName() const override { return name_.c_str(); }
  const std::string& Bytes() const noexcept { return bytes_; }

 private:
  std::u16string name_;
  std::string bytes_;
};

// The name inside a NameIdentifier, or null for any other identifier.
const char16_t* IdentifierName(const file_identifier* id);

class ronly_dir : public rio_dir {
 public:
  ri_file* OpenFile(const char16_t*, bool) override;
  ri_file* OpenFileAt(const i_dir::iterator*, bool) override;
  ri_file* OpenFileById(const file_identifier*, bool) override;
  rio_dir* OpenDirectoryPath(const char16_t** path) override;
  ro_file* OpenFileForWrite(const char16_t*, bool) override;
  ro_file* OpenFileForWrite(const i_dir::iterator*, bool) override;
  ro_file* OpenFileForWrite(const file_identifier*, bool) override;
  rio_file* OpenFileReadWrite(const char16_t*, bool) override;
  rio_file* OpenFileReadWrite(const i_dir::iterator*, bool) override;
  rio_file* OpenFileReadWrite(const file_identifier*, bool) override;
  rio_file* CreateFile(const char16_t*, bool, const void*) override;
  void DeleteFile(const char16_t*) override;
  void Rename(const char16_t*, const char16_t*) override;
  void CreateDirectory(const char16_t*, const void*) override;
  void RemoveDirectory(const char16_t*) override;
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  void Control(void* request) override;
};

class self_iterator final : public i_dir::iterator {
 public:
  self_iterator(std::u16string name, std::u16string display, uint32_t kind)
      : name_(std::move(name)), display_(std::move(display)), kind_(kind) {}
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return name_.c_str(); }
  const char16_t* GetDisplayName() override { return display_.empty() ? name_.c_str() : display_.c_str(); }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return kind_; }

 private:
  std::u16string name_;
  std::u16string display_;
  uint32_t kind_;
};

// Over one browser iterator, which it owns.
class BrowserIteratorDelegate final : public i_dir::iterator {
 public:
  BrowserIteratorDelegate(ShareBrowser& browser, ShareBrowser::Iterator* inner, uint32_t kind);
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return kind_; }
  uint32_t GetSubdirectoriesFlag() { return 2; }
  BrowseNode* Node() const { return inner_->Current(); }
  ShareBrowser& Browser() const { return browser_; }

 private:
  ShareBrowser& browser_;
  std::unique_ptr<ShareBrowser::Iterator> inner_;
  uint32_t kind_;
  std::u16string name_;
};

// The node a delegate of this browser stands on; null for any other.
BrowseNode* NodeOf(const i_dir::iterator* entry, ShareBrowser& browser);

// Wraps `inner` (null: `error` already set, null answered).
i_dir::iterator* WrapIterator(ShareBrowser& browser, ShareBrowser::Iterator* inner, uint32_t kind);
i_dir::iterator* PositionedIterator(ShareBrowser& browser, BrowseNode* node, uint32_t kind, Common::Error& error);

// The names inside two NameIdentifiers compared unit by unit (upper-cased
// first when `ignoreCase`), then by length: negative, 0 or positive; 1
// when either has no name.
int32_t CompareNames(const file_identifier* first, const file_identifier* second, bool ignoreCase);

// A browser's list wrapped for a directory: null with the browser's error
// recorded in `self` when the browser failed.
i_dir::iterator* ListOf(file_object& self, ShareBrowser& browser, ShareBrowser::Iterator* inner,
                        const Common::Error& error, uint32_t kind);
// The iterator standing on `node` (null: `missing` recorded in `self`).
i_dir::iterator* EntryOf(file_object& self, ShareBrowser& browser, BrowseNode* node, const Common::Error& missing,
                         uint32_t kind);

// `text` in the local 8-bit file-name encoding.
std::string EncodeFileName(const std::u16string& text);
// '/'-separated `inner` joined below `root`: empty and "." parts dropped,
// ".." removes the part before it and never climbs above `root`.
std::string JoinBelow(const std::string& root, const std::string& inner);

}  // namespace Network
