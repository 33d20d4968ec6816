#include "common/windows_dir.h"

#include <vector>

#include "common/line_tag.h"

namespace {

constexpr size_t kLongestComponent = 255;

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool RefusedInComponent(char16_t c, bool allowStream) {
  if (c >= 1 && c <= 31) return true;
  switch (c) {
    case u'"':
    case u'*':
    case u'<':
    case u'>':
    case u'?':
    case u'|':
      return true;
    case u':':
      return !allowStream;
    default:
      return false;
  }
}

size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The root of a base path ("X:\" or "\\server\share\") and its components.
void ParseBase(const std::u16string& base, std::u16string& root, std::vector<std::u16string>& parts) {
  size_t at = 0;
  if (base.size() >= 2 && base[0] == u'\\' && base[1] == u'\\') {
    size_t seps = 0;
    while (at < base.size() && seps < 4) seps += base[at++] == u'\\' ? 1 : 0;
  } else if (base.size() >= 3) {
    at = 3;
  }
  root = base.substr(0, at);
  while (at < base.size()) {
    size_t end = base.find(u'\\', at);
    if (end == std::u16string::npos) end = base.size();
    if (end > at) parts.push_back(base.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

bool IsValidFileName(const char16_t* name, bool driveSpec) {
  if (!name) return false;
  if (driveSpec) return IsLetter(name[0]) && name[1] == u':' && name[2] == 0;
  bool plain = false;
  for (const char16_t* p = name; *p; ++p) {
    if (RefusedInComponent(*p, false) || *p == u'/' || *p == u'\\') return false;
    if (*p != u' ' && *p != u'.') plain = true;
  }
  return plain;
}

bool CombineWindowsPath(const std::u16string& base, std::u16string& out, const char16_t* input, bool allowStream) {
  if (!input || !input[0]) return false;
  const size_t n = Length(input);
  size_t at = 0;
  std::u16string root;
  std::vector<std::u16string> parts;
  if (n >= 4 && input[0] == u'\\' && input[1] == u'\\' && input[2] == u'?' && input[3] == u'\\') {
    // The long-path prefix names a drive path.
    at = 4;
    if (!(at + 1 < n && IsLetter(input[at]) && input[at + 1] == u':')) return false;
    root = {Upper(input[at]), u':', u'\\'};
    at += 2;
  } else if (n >= 2 && IsSep(input[0]) && IsSep(input[1])) {
    // \\server\share\ ...
    at = 2;
    std::u16string names[2];
    for (auto& name : names) {
      while (at < n && !IsSep(input[at])) name += input[at++];
      if (name.empty()) return false;
      for (char16_t c : name)
        if (RefusedInComponent(c, false)) return false;
      while (at < n && IsSep(input[at])) ++at;
    }
    root = u"\\\\" + names[0] + u"\\" + names[1] + u"\\";
  } else if (IsSep(input[0])) {
    if (base.size() < 3) return false;
    std::vector<std::u16string> ignored;
    ParseBase(base, root, ignored);
  } else if (n >= 2 && IsLetter(input[0]) && input[1] == u':') {
    const char16_t drive = Upper(input[0]);
    const bool sameDrive = base.size() >= 2 && base[1] == u':' && Upper(base[0]) == drive;
    at = 2;
    if (sameDrive && !(at < n && IsSep(input[at]))) {
      ParseBase(base, root, parts);
    } else {
      root = {drive, u':', u'\\'};
    }
  } else {
    ParseBase(base, root, parts);
  }
  // Without a root a result would be a bare name that later reads as a drive.
  if (root.empty()) return false;
  while (at < n) {
    while (at < n && IsSep(input[at])) ++at;
    if (at >= n) break;
    size_t end = at;
    while (end < n && !IsSep(input[end])) ++end;
    std::u16string part(input + at, input + end);
    at = end;
    if (part == u".") continue;
    if (part == u"..") {
      if (parts.empty()) {
        // Above the root nothing is left to name.
        out.clear();
        return true;
      }
      parts.pop_back();
      continue;
    }
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
    if (part.empty() || part.size() > kLongestComponent) return false;
    for (char16_t c : part)
      if (RefusedInComponent(c, allowStream)) return false;
    parts.push_back(std::move(part));
  }
  std::u16string result = root;
  for (const auto& part : parts) result += part + u'\\';
  out = std::move(result);
  return true;
}

rio_dir* windows_dir::OpenDirectoryById(const file_identifier* id) {
  if (!id) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return OpenDirectory(id->GetName());
}

rio_dir* windows_dir::OpenDirectoryPath(const char16_t** path) {
  const char16_t* text = path ? *path : nullptr;
  if (!text) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const char16_t* last = nullptr;
  for (const char16_t* p = text; *p; ++p)
    if (*p == u'/' || *p == u'\\' || *p == u':') last = p;
  if (!last) return OpenDirectory(u".");
  const std::u16string head(text, last + 1);
  rio_dir* opened = OpenDirectory(head.c_str());
  if (opened) *path = last + 1;
  return opened;
}
