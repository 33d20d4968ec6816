#include "common/windows_dir.h"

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
  std::u16string r;
  if (IsSep(input[0]) && !(n >= 2 && IsSep(input[1]))) {
    // Rooted on the current drive or share.
    if (base.size() <= 2) return false;
    if (base[0] == u'\\') {
      size_t seps = 0, end = 1;
      for (; end < base.size(); ++end)
        if (base[end] == u'\\' && ++seps == 3) break;
      if (seps < 3) return false;
      r = base.substr(0, end + 1);
    } else {
      r = base.substr(0, 3);
    }
    at = 1;
  } else if (n >= 2 && IsSep(input[0]) && IsSep(input[1])) {
    if (n >= 4 && input[2] == u'?' && IsSep(input[3])) {
      if (n >= 8 && Upper(input[4]) == u'U' && Upper(input[5]) == u'N' && Upper(input[6]) == u'C' && IsSep(input[7])) {
        r = u"\\\\";
        at = 8;
      } else if (n >= 6 && IsLetter(input[4]) && input[5] == u':' && (n == 6 || IsSep(input[6]))) {
        r = {Upper(input[4]), u':', u'\\'};
        at = 6;
      } else {
        r = u"\\\\?\\";
        at = 4;
      }
    } else {
      r = u"\\\\";
      at = 2;
    }
  } else if (n >= 2 && IsLetter(input[0]) && input[1] == u':') {
    const char16_t drive = Upper(input[0]);
    if ((n > 2 && IsSep(input[2])) || base.empty() || base[0] != drive)
      r = {drive, u':', u'\\'};
    else
      r = base;
    at = 2;
  } else {
    r = base;
  }
  for (size_t i = at; i < n; ++i)
    if (RefusedInComponent(input[i], allowStream)) return false;
  while (at < n) {
    while (at < n && IsSep(input[at])) ++at;
    if (at >= n) break;
    size_t end = at;
    while (end < n && !IsSep(input[end])) ++end;
    std::u16string part(input + at, input + end);
    at = end;
    if (part == u".") continue;
    if (part == u"..") {
      if (r.empty()) continue;
      const size_t prev = r.size() >= 2 ? r.rfind(u'\\', r.size() - 2) : std::u16string::npos;
      if (prev == std::u16string::npos || prev + 1 < 3)
        r.clear();
      else
        r.resize(prev + 1);
      continue;
    }
    if (r.empty()) return false;
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
    if (part.empty() || part.size() > kLongestComponent) return false;
    r += part;
    r += u'\\';
  }
  if (r.size() == 2) return false;
  if (r.size() == 4 && r[0] == u'\\' && r[2] == u'?') return false;
  out = std::move(r);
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
