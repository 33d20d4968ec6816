#include "mount/network/browse_iterators.h"

#include <algorithm>

#include "common/text.h"

namespace Network {

const char16_t* IdentifierName(const file_identifier* id) {
  auto* named = dynamic_cast<const NameIdentifier*>(id);
  return named ? named->GetName() : nullptr;
}

ri_file* ronly_dir::OpenFile(const char16_t*, bool) { return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr; }
ri_file* ronly_dir::OpenFileAt(const i_dir::iterator*, bool) { return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr; }
ri_file* ronly_dir::OpenFileById(const file_identifier*, bool) { return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr; }
rio_dir* ronly_dir::OpenDirectoryPath(const char16_t**) { return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr; }
ro_file* ronly_dir::OpenFileForWrite(const char16_t*, bool) { return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr; }
ro_file* ronly_dir::OpenFileForWrite(const i_dir::iterator*, bool) {
  return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
}
ro_file* ronly_dir::OpenFileForWrite(const file_identifier*, bool) {
  return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
}
rio_file* ronly_dir::OpenFileReadWrite(const char16_t*, bool) { return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr; }
rio_file* ronly_dir::OpenFileReadWrite(const i_dir::iterator*, bool) {
  return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
}
rio_file* ronly_dir::OpenFileReadWrite(const file_identifier*, bool) {
  return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
}
rio_file* ronly_dir::CreateFile(const char16_t*, bool, const void*) {
  return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
}
void ronly_dir::DeleteFile(const char16_t*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void ronly_dir::Rename(const char16_t*, const char16_t*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void ronly_dir::CreateDirectory(const char16_t*, const void*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void ronly_dir::RemoveDirectory(const char16_t*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }
void ronly_dir::Control(void*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }

void self_iterator::Next() { ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd)); }

file_identifier* self_iterator::GetIdentifier() {
  std::string bytes = EncodeFileName(name_);
  if (bytes.empty()) return nullptr;
  bytes.push_back('\0');
  return new NameIdentifier(name_, bytes);
}

BrowserIteratorDelegate::BrowserIteratorDelegate(ShareBrowser& browser, ShareBrowser::Iterator* inner, uint32_t kind)
    : browser_(browser), inner_(inner), kind_(kind) {
  if (!inner_->Current()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
}

void BrowserIteratorDelegate::Next() {
  if (HasError()) return;
  inner_->Next();
  if (!inner_->Current()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
}

const char16_t* BrowserIteratorDelegate::GetName() {
  BrowseNode* node = inner_->Current();
  if (!node) return nullptr;
  const Common::Error e = browser_.GetName(node, name_);
  if (e.Failed()) {
    SetError(e);
    return nullptr;
  }
  return name_.c_str();
}

file_identifier* BrowserIteratorDelegate::GetIdentifier() {
  const char16_t* name = GetName();
  return name ? new NameIdentifier(name) : nullptr;
}

BrowseNode* NodeOf(const i_dir::iterator* entry, ShareBrowser& browser) {
  auto* d = dynamic_cast<const BrowserIteratorDelegate*>(entry);
  return d && &d->Browser() == &browser ? d->Node() : nullptr;
}

i_dir::iterator* WrapIterator(ShareBrowser& browser, ShareBrowser::Iterator* inner, uint32_t kind) {
  return inner ? new BrowserIteratorDelegate(browser, inner, kind) : nullptr;
}

i_dir::iterator* PositionedIterator(ShareBrowser& browser, BrowseNode* node, uint32_t kind, Common::Error& error) {
  Common::Error local;
  ShareBrowser::Iterator* inner = browser.PositionIterator(node, local);
  if (local.Failed()) {
    delete inner;
    error = local;
    return nullptr;
  }
  return WrapIterator(browser, inner, kind);
}

int32_t CompareNames(const file_identifier* first, const file_identifier* second, bool ignoreCase) {
  const char16_t* a = IdentifierName(first);
  const char16_t* b = IdentifierName(second);
  if (!a || !b) return 1;
  std::u16string x = a, y = b;
  if (ignoreCase) {
    Common::ToUpper(x);
    Common::ToUpper(y);
  }
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return static_cast<int32_t>(x.size()) - static_cast<int32_t>(y.size());
}

i_dir::iterator* ListOf(file_object& self, ShareBrowser& browser, ShareBrowser::Iterator* inner,
                        const Common::Error& error, uint32_t kind) {
  if (error.Failed()) {
    delete inner;
    self.ReplaceError(error);
    return nullptr;
  }
  return WrapIterator(browser, inner, kind);
}

i_dir::iterator* EntryOf(file_object& self, ShareBrowser& browser, BrowseNode* node, const Common::Error& missing,
                         uint32_t kind) {
  if (!node) {
    self.ReplaceError(missing.Failed() ? missing : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return nullptr;
  }
  Common::Error e;
  i_dir::iterator* it = PositionedIterator(browser, node, kind, e);
  if (!it) self.ReplaceError(e);
  return it;
}

std::string EncodeFileName(const std::u16string& text) { return Common::ToUtf8(text); }

std::string JoinBelow(const std::string& root, const std::string& inner) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= inner.size()) {
    std::size_t slash = inner.find('/', start);
    if (slash == std::string::npos) slash = inner.size();
    const std::string part = inner.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const std::string& p : parts) out += (out == "/" ? "" : "/") + p;
  return out;
}

}  // namespace Network
