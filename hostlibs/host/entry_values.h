#pragma once
// The values the entry commands take from their command line: a mode in
// octal, an owner and group, a time.
#include <cstdint>
#include <string>

namespace Host {

// Octal digits only, 0 to 7777.
bool ParseOctalMode(const std::string& text, uint32_t& mode);

struct OwnerIds {
  uint32_t uid = 0, gid = 0;
  bool uidGiven = false, gidGiven = false;
};

// "UID:GID", "UID", "UID:" or ":GID" in decimal, each below 4294967295 (the
// value that stands for none).
bool ParseOwner(const std::string& text, OwnerIds& ids);

// A time as ISO 8601 UTC ("2024-05-06T07:08:09Z"; the seconds, a fraction
// kept to the millisecond, the time and the "Z" may be left out; a space
// may stand for the "T") or whole seconds since 1970, as ms since 1970;
// false for anything else or a time before 1970.
bool ParseTimeMs(const std::string& text, uint64_t& ms);

}  // namespace Host
