// What the engine makes of a file-system processor step's result.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"

namespace {

constexpr uint32_t kCommitRequired = 0x10040D;
constexpr uint32_t kCorrupted = 0x10040C;

// Stand-in for the holder's result record: the two fields the checks read,
// among others.
struct StepRecord {
  uint64_t before = 0;
  Common::Error error;
  uint32_t damaged = 0;
  uint64_t after = 0;
};

// An error chain built outermost first.
Common::Error Chain(const std::vector<uint32_t>& codes) {
  Common::Error result;
  for (size_t i = codes.size(); i-- != 0;) {
    Common::Error link(0x1000 + i, codes[i], u"step");
    if (!result.Empty()) link.SetReason(result);
    result = link;
  }
  return result;
}

std::vector<uint32_t> CodesOf(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error e = error; !e.Empty(); e = e.Reason()) codes.push_back(e.Code());
  return codes;
}

TEST(FsResultChecks, Table) {
  struct Case {
    std::vector<uint32_t> chain;  // empty: no error at all
    uint32_t damaged;
    uint32_t lifted;   // code from LiftCommitRequired (0: none)
    uint32_t checked;  // code from CheckFileSystemResult
  } cases[] = {
      {{}, 0, 0, 0},
      {{}, 1, 0, 0},
      {{0}, 1, 0, 0},                               // a successful step even when damaged
      {{0x70005}, 0, 0, 0},                         // failed, not damaged: nothing here
      {{0x70005}, 1, 0, kCorrupted},                // failed on a damaged file system
      {{kCommitRequired}, 0, kCommitRequired, kCommitRequired},
      {{kCommitRequired}, 1, kCommitRequired, kCommitRequired},
      {{0x70005, kCommitRequired}, 0, kCommitRequired, kCommitRequired},
      {{0x70005, 0x40001, kCommitRequired}, 1, kCommitRequired, kCommitRequired},
      {{0x70005, 0x40001}, 7, 0, kCorrupted},
  };
  for (const Case& c : cases) {
    StepRecord record;
    if (!c.chain.empty()) record.error = Chain(c.chain);
    record.damaged = c.damaged;
    const std::vector<uint32_t> stepCodes = CodesOf(record.error);

    const Common::Error lifted = Fdisk::LiftCommitRequired(record);
    const Common::Error checked = Fdisk::CheckFileSystemResult(record);
    EXPECT_EQ(lifted.Code(), c.lifted);
    EXPECT_EQ(checked.Code(), c.checked);
    for (const Common::Error* result : {&lifted, &checked}) {
      if (result->Code() == 0) {
        EXPECT_TRUE(result->Empty());
        continue;
      }
      // The new record wraps the whole step error, outermost record first.
      std::vector<uint32_t> expected{result->Code()};
      expected.insert(expected.end(), stepCodes.begin(), stepCodes.end());
      EXPECT_EQ(CodesOf(*result), expected);
      EXPECT_EQ(result->Reason().Record(), record.error.Record());
      EXPECT_NE(result->LineTag(), 0u);
    }
  }
}

TEST(FsResultChecks, TextsComeFromTheMessageTable) {
  StepRecord record;
  record.error = Chain({kCommitRequired});
  EXPECT_EQ(Fdisk::LiftCommitRequired(record).Text(), std::u16string(Common::Msg(2404)));
  EXPECT_EQ(Fdisk::LiftCommitRequired(record).Text(), u"Commit is required.");
  record.error = Chain({0x70005});
  record.damaged = 1;
  EXPECT_EQ(Fdisk::CheckFileSystemResult(record).Text(), u"Corrupted file system.");
  EXPECT_EQ(Fdisk::CheckFileSystemResult(record).Text(), std::u16string(Common::Msg(2405)));
}

TEST(FsResultChecks, StepErrorIsLeftAsItWas) {
  StepRecord record;
  record.error = Chain({0x70005, kCommitRequired});
  const std::vector<uint32_t> before = CodesOf(record.error);
  (void)Fdisk::CheckFileSystemResult(record);
  (void)Fdisk::LiftCommitRequired(record.error);
  EXPECT_EQ(CodesOf(record.error), before);
}

TEST(FsResultChecks, ThrowIfCommitRequired) {
  StepRecord record;
  record.error = Chain({0x70005});
  record.damaged = 1;
  EXPECT_NO_THROW(Fdisk::ThrowIfCommitRequired(record));  // corruption is not its business
  record.error = Chain({0x70005, kCommitRequired});
  try {
    Fdisk::ThrowIfCommitRequired(record);
    FAIL() << "no throw";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.Code(), kCommitRequired);
    EXPECT_EQ(CodesOf(e), (std::vector<uint32_t>{kCommitRequired, 0x70005, kCommitRequired}));
  }
  EXPECT_NO_THROW(Fdisk::ThrowIfCommitRequired(Common::NoError));
}

}  // namespace
