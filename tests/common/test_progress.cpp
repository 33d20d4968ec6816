/*
 * Checks three things: the UTC clock value, the progress record that stamps itself with that
 * clock, and the accessor that asks a dynamically loaded library for the calling thread's context.
 * Time checks bracket the code between two readings of one clock, so a slow run cannot fail them.
 * The context tests share a fixture that loads the library, zeroes a global report counter and
 * registers trace sinks that raise it. Its teardown clears the context, so no test inherits a
 * pointer to another's dead local.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/progress.h"
#include "common/thread.h"
#include "common/trace.h"
#include "hostlibs/dravenel/dravenel.h"  // function types only
#include "tests/support/process.h"

namespace {

// The precise clock, as DateTime::Now reads it: time() may lag it by a tick
// just after a second begins.
int64_t NowSeconds() {
  // Microseconds are dropped: 12.9 s reads as 12, so a moment taken within the same second equals
  // its bound, hence the inclusive comparisons.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec);
}

// Returns once the clock has moved past `stamp`.
void WaitForNextSecond(int64_t stamp) {
  while (NowSeconds() <= stamp) Common::Sleep(20);
}

}  // namespace

TEST(DateTime, NowIsAValidUtcMomentAndDefaultIsInvalid) {
  const int64_t before = NowSeconds();
  const Common::DateTime now = Common::DateTime::Now();
  const int64_t after = NowSeconds();
  ASSERT_TRUE(now.IsValid());
  EXPECT_EQ(now.GetZone(), Common::DateTime::kZoneUtc);
  EXPECT_GE(now.GetSeconds(), before);
  EXPECT_LE(now.GetSeconds(), after);
  EXPECT_GE(now.GetMilliseconds(), 0);
  EXPECT_LT(now.GetMilliseconds(), 1000);

  // The calendar fields are the UTC split of the seconds, whatever the zone.
  const time_t seconds = static_cast<time_t>(now.GetSeconds());
  // gmtime_r ignores TZ and fills this local buffer. Both sides use tm conventions (years since
  // 1900, months from 0), so the fields compare without adjustment.
  std::tm utc = {};
  ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
  const std::tm& f = now.GetFields();
  EXPECT_EQ(f.tm_year, utc.tm_year);
  EXPECT_EQ(f.tm_mon, utc.tm_mon);
  EXPECT_EQ(f.tm_mday, utc.tm_mday);
  EXPECT_EQ(f.tm_hour, utc.tm_hour);
  EXPECT_EQ(f.tm_min, utc.tm_min);
  EXPECT_EQ(f.tm_sec, utc.tm_sec);

  // Zero is also the first second of 1970, so only IsValid tells an unset value from that moment.
  const Common::DateTime none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.GetSeconds(), 0);
}

TEST(DateTime, SecondsDoNotDependOnTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string savedValue = saved != nullptr ? saved : "";
  // A local time mistaken for UTC would miss the bracket by hours: EST5EDT lies 5 hours behind in
  // winter, 18000 seconds off.
  for (const char* zone : {"UTC0", "EST5EDT", "Asia/Kolkata", "NZST-12NZDT"}) {
    setenv("TZ", zone, 1);
    tzset();
    const int64_t before = NowSeconds();
    const int64_t seconds = Common::DateTime::Now().GetSeconds();
    EXPECT_GE(seconds, before) << zone;
    EXPECT_LE(seconds, NowSeconds()) << zone;
  }
  // An unset TZ selects the system's zone while an empty one means UTC, so the two cases are
  // restored differently.
  if (saved != nullptr)
    setenv("TZ", savedValue.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ProgressRecord, StartsEmptyAndStampedNow) {
  const int64_t before = NowSeconds();
  const Core::ProgressRecord r;
  EXPECT_EQ(r.GetState(), 0u);
  EXPECT_EQ(r.GetPercent(), 0u);
  EXPECT_TRUE(r.GetText().empty());
  EXPECT_TRUE(r.GetData().empty());
  EXPECT_GE(r.GetTimeStamp(), before);
  EXPECT_LE(r.GetTimeStamp(), NowSeconds());
}

TEST(ProgressRecord, SetDataResizesAndCopies) {
  Core::ProgressRecord r;
  const uint8_t five[] = {1, 2, 3, 4, 5};
  r.SetData(five, 5);
  EXPECT_EQ(r.GetData(), std::vector<uint8_t>({1, 2, 3, 4, 5}));
  const uint8_t two[] = {9, 8};
  r.SetData(two, 2);
  EXPECT_EQ(r.GetData(), std::vector<uint8_t>({9, 8}));
  // The length decides, not the pointer: zero empties the data whether the pointer is valid or
  // null.
  r.SetData(five, 0);
  EXPECT_TRUE(r.GetData().empty());
  r.SetData(nullptr, 0);
  EXPECT_TRUE(r.GetData().empty());

  r.SetState(3);
  r.SetPercent(40);
  r.SetText(u"Copying \u00E9t\u00E9");
  EXPECT_EQ(r.GetState(), 3u);
  EXPECT_EQ(r.GetPercent(), 40u);
  EXPECT_EQ(r.GetText(), std::u16string(u"Copying \u00E9t\u00E9"));
}

// The stamp has a resolution of one second, so each renewal is checked
// after the clock has moved on.
TEST(ProgressRecord, EverySetterRenewsTheTimeStamp) {
  // One record per setter, so no setter's renewal can hide another's failure. `twice` is
  // constructed last, so its stamp is the latest and serves as the bound for all five.
  Core::ProgressRecord byState, byPercent, byText, byData, twice;
  const int64_t created = twice.GetTimeStamp();
  WaitForNextSecond(created);
  const uint8_t byte = 7;
  // State and percent already start at 0 and the text empty, so the stamp must renew even when the
  // value does not change.
  byState.SetState(0);
  byPercent.SetPercent(0);
  byText.SetText(u"");
  byData.SetData(&byte, 1);
  twice.SetPercent(10);
  const int64_t first = twice.GetTimeStamp();
  for (const Core::ProgressRecord* r : {&byState, &byPercent, &byText, &byData, &twice})
    EXPECT_GT(r->GetTimeStamp(), created);

  WaitForNextSecond(first);
  twice.SetPercent(10);  // the same value again
  EXPECT_GT(twice.GetTimeStamp(), first);
}

// ---------------------------------------------------------------------------
// Operational context

namespace {

// Both sinks raise this one counter, so zero means that neither a plain report nor an error
// arrived.
int gReports = 0;
void CountReport(int32_t, uint32_t, uint32_t, const char16_t*) { ++gReports; }
uint32_t gLastErrorCode = 0;
void CountErrorReport(int32_t, const Common::Error* e) {
  ++gReports;
  gLastErrorCode = e->Code();
}

class OperationalContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded by path here, so that the accessor finds it by its bare name.
    library_ = dlopen((TestSupport::LibraryDir() + "/libdravenel.so").c_str(), RTLD_NOW);
    // A fatal failure here skips the test body but not TearDown, which therefore checks both
    // members for null.
    ASSERT_NE(library_, nullptr) << dlerror();
    setContext_ = reinterpret_cast<DravenelSetContextFunction>(
        dlsym(library_, "DravenelSetCurrentContext"));
    ASSERT_NE(setContext_, nullptr);
    gReports = 0;
    Common::AddTraceSink(&CountReport, nullptr, &CountErrorReport);
  }
  // The order matters: setContext_ points into the library, so the context is cleared before
  // dlclose may unmap it.
  void TearDown() override {
    Common::RemoveTraceSink(&CountReport);
    if (setContext_ != nullptr) setContext_(nullptr);
    if (library_ != nullptr) dlclose(library_);
  }

  void* library_ = nullptr;
  DravenelSetContextFunction setContext_ = nullptr;
};

}  // namespace

TEST_F(OperationalContext, OutsideAnyRequestTheContextIsNullAndNothingIsReported) {
  Core::OperationalContextAccessor& accessor = Core::OperationalContextAccessor::Instance();
  EXPECT_EQ(&accessor, &Core::OperationalContextAccessor::Instance());
  EXPECT_EQ(accessor.GetContext(), nullptr);
  EXPECT_EQ(gReports, 0) << "the 0xB70008 error is traced below the threshold";
}

TEST_F(OperationalContext, AnswersTheCallingThreadsContext) {
  int request = 0;
  setContext_(&request);
  Core::OperationalContextAccessor& accessor = Core::OperationalContextAccessor::Instance();
  EXPECT_EQ(accessor.GetContext(), &request);

  // Starts non-null, so a null afterwards proves the thread ran and stored its answer; join makes
  // the read free of a race.
  void* seenElsewhere = &request;
  std::thread other([&] { seenElsewhere = accessor.GetContext(); });
  other.join();
  EXPECT_EQ(seenElsewhere, nullptr) << "another thread runs no request";

  setContext_(nullptr);
  EXPECT_EQ(accessor.GetContext(), nullptr);
  EXPECT_EQ(gReports, 0);
}

TEST_F(OperationalContext, StandInAnswersOnlyFlagOneWithAContext) {
  auto current = reinterpret_cast<DravenelCurrentContextFunction>(
      dlsym(library_, "CurrentOperationalContext"));
  ASSERT_NE(current, nullptr);
  int request = 0;
  // Starts non-null to show that a failed call also clears the output.
  void* result = &request;
  EXPECT_FALSE(current(&result, 1));
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(current(nullptr, 1));
  setContext_(&request);
  EXPECT_TRUE(current(&result, 1));
  EXPECT_EQ(result, &request);
  // The context is still set here, so the flag alone causes the refusal.
  EXPECT_FALSE(current(&result, 0));
  EXPECT_EQ(result, nullptr);
}

TEST_F(OperationalContext, WithoutTheLibraryOrItsEntryTheContextIsNull) {
  int request = 0;
  setContext_(&request);  // would be found, were the right library asked
  for (const char16_t* name : {u"libdravenel-missing.so", u"libquibbet.so"}) {
    // A separate accessor for each name keeps these failed lookups out of the shared instance.
    Core::OperationalContextAccessorImpl accessor(name);
    EXPECT_EQ(accessor.GetContext(), nullptr);
    EXPECT_EQ(accessor.GetContext(), nullptr) << "asked again";
  }
  EXPECT_EQ(gReports, 0);
  // The shared instance still finds the request, so the nulls above came from the library names
  // and not from a lost context.
  EXPECT_EQ(Core::OperationalContextAccessor::Instance().GetContext(), &request);
}
