#include "tools/msgzip/message_source.h"

#include <cstddef>

namespace MsgZip {

namespace {

bool Fail(SourceError& error, uint32_t line, std::string what) {
  error.line = line;
  error.what = std::move(what);
  return false;
}

// Index field: plain decimal digits, no sign, no blanks.
bool ParseIndex(const std::string& field, uint32_t entryCount, uint32_t& index, std::string& why) {
  if (field.empty()) {
    why = "missing index before the tab";
    return false;
  }
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      why = "index '" + field + "' is not a decimal number";
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value >= entryCount) {
      why = "index " + field + " is out of range (0.." + std::to_string(entryCount - 1) + ")";
      return false;
    }
  }
  index = static_cast<uint32_t>(value);
  return true;
}

bool ParseNumber(const std::string& text, uint32_t entryCount, uint32_t& value) {
  std::string ignored;
  return ParseIndex(text, entryCount, value, ignored);
}

// "#!narrow 1161 1580-1603"
bool ParseNarrowDirective(const std::string& line, uint32_t entryCount, std::vector<bool>& narrow,
                          std::string& why) {
  static const std::string kNarrow = "#!narrow";
  if (line.compare(0, kNarrow.size(), kNarrow) != 0 ||
      (line.size() > kNarrow.size() && line[kNarrow.size()] != ' ' &&
       line[kNarrow.size()] != '\t')) {
    why = "unknown directive '" + line.substr(0, line.find_first_of(" \t")) + "'";
    return false;
  }
  size_t pos = kNarrow.size();
  bool any = false;
  for (;;) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string::npos) end = line.size();
    const std::string item = line.substr(pos, end - pos);
    pos = end;
    const size_t dash = item.find('-');
    uint32_t first = 0, last = 0;
    bool ok;
    if (dash == std::string::npos) {
      ok = ParseNumber(item, entryCount, first);
      last = first;
    } else {
      ok = ParseNumber(item.substr(0, dash), entryCount, first) &&
           ParseNumber(item.substr(dash + 1), entryCount, last) && first <= last;
    }
    if (!ok) {
      why = "bad narrow entry '" + item + "' (want an index or a range A-B within 0.." +
            std::to_string(entryCount - 1) + ")";
      return false;
    }
    for (uint32_t i = first; i <= last; ++i) narrow[i] = true;
    any = true;
  }
  if (!any) {
    why = "#!narrow lists no entries";
    return false;
  }
  return true;
}

bool Unescape(const std::string& text, std::string& out, std::string& why) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      why = "raw carriage return in the text (write \\r; is the file in CRLF form?)";
      return false;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) {
      why = "backslash at the end of the text";
      return false;
    }
    char e = text[++i];
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case '0': out.push_back('\0'); break;
      default:
        why = std::string("unknown escape \\") + e;
        return false;
    }
  }
  return true;
}

}  // namespace

bool Utf8ToUtf16Strict(const std::string& text, std::u16string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint32_t c = p[i];
    size_t len;
    uint32_t min;
    if (c < 0x80) {
      len = 1;
      min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
      c &= 0x07;
    } else {
      return false;
    }
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      uint32_t b = p[i + k];
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return true;
}

bool ParseMessageSource(const std::string& source, uint32_t entryCount, uint32_t alwaysNarrow,
                        MessageSource& table, SourceError& error) {
  MessageEntries& entries = table.entries;
  entries.assign(entryCount, std::nullopt);
  table.narrow.assign(entryCount, false);
  if (alwaysNarrow < entryCount) table.narrow[alwaysNarrow] = true;
  std::vector<uint32_t> listedOn(entryCount, 0);
  size_t pos = 0;
  uint32_t lineNo = 0;
  std::u16string scratch;
  while (pos < source.size()) {
    size_t end = source.find('\n', pos);
    if (end == std::string::npos) end = source.size();
    std::string line = source.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;

    // Blank lines carry nothing; a trailing newline ends in one.
    if (line.empty()) continue;
    if (!Utf8ToUtf16Strict(line, scratch)) return Fail(error, lineNo, "invalid UTF-8");

    std::string why;
    if (line.compare(0, 2, "#!") == 0) {
      if (!ParseNarrowDirective(line, entryCount, table.narrow, why)) {
        return Fail(error, lineNo, why);
      }
      continue;
    }
    if (line[0] == '#') continue;

    size_t tab = line.find('\t');
    if (tab == std::string::npos) return Fail(error, lineNo, "no tab between index and text");

    uint32_t index = 0;
    if (!ParseIndex(line.substr(0, tab), entryCount, index, why)) return Fail(error, lineNo, why);
    if (listedOn[index] != 0) {
      return Fail(error, lineNo,
                  "duplicate index " + std::to_string(index) + " (first listed on line " +
                      std::to_string(listedOn[index]) + ")");
    }
    std::string text;
    if (!Unescape(line.substr(tab + 1), text, why)) return Fail(error, lineNo, why);
    entries[index] = std::move(text);
    listedOn[index] = lineNo;
  }
  return true;
}

}  // namespace MsgZip
