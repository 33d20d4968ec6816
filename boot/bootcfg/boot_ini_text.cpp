#include "boot/bootcfg/boot_ini_text.h"

#include <cstdio>

#include "boot/detect/partition_file_utils.h"
#include "common/number.h"

namespace qir {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

size_t TrimmedEnd(const std::string& text, size_t from) {
  size_t end = text.size();
  while (end > from && IsBlank(text[end - 1])) --end;
  return end;
}

}  // namespace

bool ReadBootIniLine(const std::string& text, uint32_t position, std::string& line, uint32_t& next) {
  if (position >= text.size()) return false;
  const size_t feed = text.find('\n', position);
  size_t end = feed == std::string::npos ? text.size() : feed;
  next = static_cast<uint32_t>(feed == std::string::npos ? text.size() : feed + 1);
  if (end > position && text[end - 1] == '\r') --end;
  line.assign(text, position, end - position);
  return true;
}

BootIniLineKind ClassifyBootIniLine(const std::string& line) {
  const size_t first = SkipBlanks(line, 0);
  if (first < line.size() && line[first] == ';') return BootIniLineKind::kComment;
  if (first < line.size() && line[first] == '[') return BootIniLineKind::kHeader;
  return BootIniLineKind::kKey;
}

std::string BootIniSectionName(const std::string& line) {
  const size_t open = line.find('[');
  if (open == std::string::npos) return std::string();
  const size_t from = SkipBlanks(line, open + 1);
  size_t close = line.find(']', from);
  if (close == std::string::npos) close = line.size();
  while (close > from && IsBlank(line[close - 1])) --close;
  return line.substr(from, close - from);
}

void SplitBootIniLine(const std::string& line, std::string& key, std::string& value) {
  size_t at = SkipBlanks(line, 0);
  const size_t keyStart = at;
  while (at < line.size() && !IsBlank(line[at]) && line[at] != '=') ++at;
  key.assign(line, keyStart, at - keyStart);
  at = SkipBlanks(line, at);
  if (at < line.size() && line[at] == '=') at = SkipBlanks(line, at + 1);
  value.assign(line, at, TrimmedEnd(line, at) - at);
}

bool EqualBootIniNames(const std::string& first, const std::string& second) {
  return first.size() == second.size() && EqualNoCaseA(first.c_str(), second.c_str());
}

bool FindBootIniSection(const std::string& text, const std::string& name, uint32_t position,
                        uint32_t& behind, uint32_t& headerStart) {
  std::string line;
  uint32_t next = 0;
  for (uint32_t at = position; ReadBootIniLine(text, at, line, next); at = next) {
    if (ClassifyBootIniLine(line) != BootIniLineKind::kHeader) continue;
    if (EqualBootIniNames(BootIniSectionName(line), name)) {
      headerStart = at;
      behind = next;
      return true;
    }
  }
  return false;
}

bool NextBootIniKeyLine(const std::string& text, uint32_t position, const std::string& key,
                        BootIniKeyLine& found) {
  std::string line, lineKey, value;
  uint32_t next = 0;
  for (uint32_t at = position; ReadBootIniLine(text, at, line, next); at = next) {
    const BootIniLineKind kind = ClassifyBootIniLine(line);
    if (kind == BootIniLineKind::kHeader) return false;
    if (kind == BootIniLineKind::kComment) continue;
    SplitBootIniLine(line, lineKey, value);
    if (!EqualBootIniNames(lineKey, key)) continue;
    found.start = at;
    found.next = next;
    found.line.swap(line);
    found.value.swap(value);
    return true;
  }
  return false;
}

bool FindBootIniKey(const std::string& text, const std::string& section, const std::string& key,
                    std::string& value) {
  uint32_t behind = 0, header = 0;
  if (!FindBootIniSection(text, section, 0, behind, header)) return false;
  BootIniKeyLine found;
  if (!NextBootIniKeyLine(text, behind, key, found)) return false;
  value.swap(found.value);
  return true;
}

bool FindArcArgument(const std::string& path, const std::string& name, size_t& start, size_t& length) {
  const size_t at = path.find(name);
  if (at == std::string::npos) return false;
  const size_t open = at + name.size();
  if (open >= path.size() || path[open] != '(') return false;
  const size_t close = path.find(')', open + 1);
  if (close == std::string::npos) return false;
  start = open + 1;
  length = close - start;
  return true;
}

bool ReadArcNumber(const std::string& path, const std::string& name, uint8_t base, uint64_t& value) {
  size_t start = 0, length = 0;
  if (!FindArcArgument(path, name, start, length)) return false;
  uint64_t read = 0;
  if (!Common::ParseUInt64(read, path.substr(start, length), base)) return false;
  value = read;
  return true;
}

bool ReplaceArcNumber(std::string& path, const std::string& name, uint8_t base, uint32_t value) {
  size_t start = 0, length = 0;
  if (!FindArcArgument(path, name, start, length)) return false;
  char digits[16];
  std::snprintf(digits, sizeof digits, base == 16 ? "%08X" : "%u", static_cast<unsigned>(value));
  path.replace(start, length, digits);
  return true;
}

}  // namespace qir
