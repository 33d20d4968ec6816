#include "hostlibs/host/entry_values.h"

#include <cstdint>
#include <string>

#include "hostlibs/host/command_line.h"

namespace Host {
namespace {

bool ParseId(const std::string& text, uint32_t& id) {
  uint64_t value = 0;
  if (!ParseDecimal(text, value) || value >= 0xFFFFFFFFu) return false;
  id = static_cast<uint32_t>(value);
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `count` digits of `text` from `at` as a number; false when any is no digit.
bool Digits(const std::string& text, size_t at, size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

bool ParseOctalMode(const std::string& text, uint32_t& mode) {
  if (text.empty() || text.size() > 5) return false;
  mode = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '7') return false;
    mode = mode * 8 + static_cast<uint32_t>(ch - '0');
  }
  return mode <= 07777;
}


bool ParseOwner(const std::string& text, OwnerIds& ids) {
  const size_t colon = text.find(':');
  const std::string uid = text.substr(0, colon);
  const std::string gid = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  ids = OwnerIds{};
  ids.uidGiven = !uid.empty();
  ids.gidGiven = !gid.empty();
  if (!ids.uidGiven && !ids.gidGiven) return false;
  return (!ids.uidGiven || ParseId(uid, ids.uid)) && (!ids.gidGiven || ParseId(gid, ids.gid));
}

bool ParseTimeMs(const std::string& text, uint64_t& ms) {
  uint64_t seconds = 0;
  if (ParseDecimal(text, seconds)) {
    if (seconds > UINT64_MAX / 1000) return false;
    ms = seconds * 1000;
    return true;
  }
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day))
    return false;
  size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!Digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, minute))
      return false;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!Digits(text, at + 1, 2, second)) return false;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at + 1) return false;
        // Milliseconds: the first three digits, the rest dropped.
        for (size_t i = 0; i < 3; ++i)
          fraction = fraction * 10 + (at + 1 + i < end ? static_cast<unsigned>(text[at + 1 + i] - '0') : 0);
        at = end;
      }
    }
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  if (at != text.size()) return false;
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return false;
  const int64_t days = DaysFromCivil(year, month, day);
  ms = (static_cast<uint64_t>(days) * 86400 + hour * 3600u + minute * 60u + second) * 1000 + fraction;
  return true;
}

}  // namespace Host
