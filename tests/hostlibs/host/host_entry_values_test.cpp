// What the entry commands read from their command line: octal modes,
// owners and times, each with the texts that must be refused. The times'
// expected values come from date(1), not from our arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "hostlibs/host/entry_values.h"
#include "tests/support/process.h"

namespace {

// stoull stops at the newline after the number and throws when there is no number, so a date(1)
// that gives no answer ends the test instead of passing as 0.
uint64_t DateSeconds(const std::string& utc) {
  return std::stoull(TestSupport::RunProgram({"date", "-u", "-d", utc, "+%s"}).out);
}

// Length is limited as well as value: "07777" is taken, "17777" is too large, and "000007777" is
// refused although it is worth 07777.
TEST(HostEntryValues, Modes) {
  const struct {
    const char* text;
    bool ok;
    uint32_t mode;
  } cases[] = {
      {"0", true, 0},        {"644", true, 0644},   {"0755", true, 0755}, {"4750", true, 04750},
      {"7777", true, 07777}, {"07777", true, 07777}, {"", false, 0},      {"8", false, 0},
      {"17777", false, 0},   {"000007777", false, 0}, {"u+x", false, 0},  {"-1", false, 0},
      {" 644", false, 0},    {"0x1ff", false, 0},
  };
  for (const auto& c : cases) {
    // 12345 is 030071 in octal, above the largest accepted 07777, so a parser that says yes
    // without storing a mode fails the comparison below.
    uint32_t mode = 12345;
    EXPECT_EQ(Host::ParseOctalMode(c.text, mode), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(mode, c.mode) << c.text;
  }
}

// Either side may be left out but not both: "77" and "77:" give a uid alone, ":99" a gid alone,
// and ":" is refused. 4294967294 is taken, while 4294967295, the top 32-bit value, is not.
TEST(HostEntryValues, Owners) {
  const struct {
    const char* text;
    bool ok;
    // A 0 beside a false flag is a filler, not an expected id.
    uint32_t uid, gid;
    bool uidGiven, gidGiven;
  } cases[] = {
      {"1234:5678", true, 1234, 5678, true, true},
      {"0:0", true, 0, 0, true, true},
      {"77", true, 77, 0, true, false},
      {"77:", true, 77, 0, true, false},
      {":99", true, 0, 99, false, true},
      {"4294967294:1", true, 4294967294u, 1, true, true},
      {"4294967295:1", false, 0, 0, false, false},
      {"", false, 0, 0, false, false},
      {":", false, 0, 0, false, false},
      {"alice", false, 0, 0, false, false},
      {"1:2:3", false, 0, 0, false, false},
      {"-1:0", false, 0, 0, false, false},
      {"1: 2", false, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    Host::OwnerIds ids;
    EXPECT_EQ(Host::ParseOwner(c.text, ids), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(ids.uidGiven, c.uidGiven) << c.text;
    EXPECT_EQ(ids.gidGiven, c.gidGiven) << c.text;
    // An id is compared where the text gave it, so the "77" row says nothing about what gid holds.
    if (c.uidGiven) EXPECT_EQ(ids.uid, c.uid) << c.text;
    if (c.gidGiven) EXPECT_EQ(ids.gid, c.gid) << c.text;
  }
}

// Results are milliseconds in 64 bits, which also bounds plain seconds: 18446744073709552 fits as
// a number, but times 1000 it passes 2^64 and would wrap to 384. 99999999999999999999 does not fit
// even before the multiplication.
TEST(HostEntryValues, Times) {
  const struct {
    const char* text;
    const char* date;  // what date(1) takes for the same instant; null: refused
    uint32_t ms;       // the fraction kept
  } cases[] = {
      {"0", "1970-01-01 00:00:00Z", 0},
      {"1600000000", "@1600000000", 0},
      {"2023-11-14T22:13:20Z", "2023-11-14 22:13:20Z", 0},
      {"2023-11-14T22:13:20", "2023-11-14 22:13:20Z", 0},
      {"2023-11-14 22:13", "2023-11-14 22:13:00Z", 0},
      {"2010-06-01", "2010-06-01 00:00:00Z", 0},
      {"2000-02-29T12:00:00Z", "2000-02-29 12:00:00Z", 0},
      {"2001-02-03T04:05:06.789Z", "2001-02-03 04:05:06Z", 789},
      {"2001-02-03T04:05:06.7", "2001-02-03 04:05:06Z", 700},
      {"2001-02-03T04:05:06,123456", "2001-02-03 04:05:06Z", 123},
      {"2040-02-06T06:28:15Z", "2040-02-06 06:28:15Z", 0},
      {"9999-12-31T23:59:59Z", "9999-12-31 23:59:59Z", 0},
      {"1969-12-31T23:59:59Z", nullptr, 0},
      {"2023-02-29", nullptr, 0},
      {"1900-02-29", nullptr, 0},
      {"2023-13-01", nullptr, 0},
      {"2023-00-10", nullptr, 0},
      {"2023-04-31", nullptr, 0},
      {"2023-01-01T24:00:00Z", nullptr, 0},
      {"2023-01-01T23:60:00Z", nullptr, 0},
      {"2023-01-01T23:59:60Z", nullptr, 0},
      {"2023-01-01T23:59:59.Z", nullptr, 0},
      {"2023-01-01T23:59:59+01:00", nullptr, 0},
      {"2023-1-1", nullptr, 0},
      {"2023-01-01T", nullptr, 0},
      {"yesterday", nullptr, 0},
      {"-5", nullptr, 0},
      {"", nullptr, 0},
      {"99999999999999999999", nullptr, 0},
      {"18446744073709552", nullptr, 0},
  };
  for (const auto& c : cases) {
    uint64_t ms = 0;
    EXPECT_EQ(Host::ParseTimeMs(c.text, ms), c.date != nullptr) << c.text;
    // For "2001-02-03T04:05:06.789Z" date(1) gives 981173106, so the parser must give
    // 981173106789.
    if (c.date) EXPECT_EQ(ms, DateSeconds(c.date) * 1000 + c.ms) << c.text;
  }
}

}  // namespace
