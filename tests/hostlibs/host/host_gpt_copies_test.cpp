// `view` over a GPT disk whose two copies disagree (made by sgdisk, one copy
// then edited from the format): it names the difference or the damaged copy
// and the copy in use, writes nothing, and the next commit that changes the
// table leaves both copies whole, which sgdisk -v then finds clean.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/schemes/gpt/gpt_copy_edits.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// The backup header of the 64 MiB image.
constexpr uint64_t kBackup = TestSupport::kHostImageBytes / 512 - 1;

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesFrom(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

class HostGptCopies : public TestSupport::HostImageTest {};

TEST_F(HostGptCopies, ViewNamesTheCopyInUseAndTheNextCommitWritesBoth) {
  const std::string mended = ", and the next commit that changes the table writes both copies from it";
  const auto flip = [](size_t at) { return [at](uint8_t* bytes) { bytes[at] ^= 1; }; };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> edit;
    std::string sgdisk;  // what sgdisk -v says of the copies first
    std::string line;    // "" for none
  };
  const std::vector<Case> cases = {
      {"alike", [](const std::string&) {}, "agree", ""},
      {"the backup's second entry ends later",
       [](const std::string& p) { GptTest::MoveCopyEntryEnd(p, 512, kBackup, 1, 14335); }, "alternate differs",
       "disk 0: the primary and backup GPT differ: the primary is in use" + mended},
      {"the primary header fails its CRC",
       [&](const std::string& p) { GptTest::EditCopy(p, 512, 1, flip(GptTest::kLastUsableField), nullptr, true); },
       "primary damaged", "disk 0: the primary GPT is damaged: the backup is in use" + mended},
      {"the backup array fails its CRC",
       [&](const std::string& p) { GptTest::EditCopy(p, 512, kBackup, nullptr, flip(5 * 128), true); },
       "alternate differs", "disk 0: the backup GPT is damaged: the primary is in use" + mended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    const RunResult made = RunProgram({"sgdisk", "-n", "1:2048:+2M", "-t", "1:0700", "-c", "1:data", "-n",
                                       "2:6144:+2M", "-t", "2:8300", "-c", "2:two", image_});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    c.edit(image_);
    EXPECT_EQ(GptTest::SgdiskCopies(image_), c.sgdisk);
    const std::string before = Sha256();

    const RunResult view = Host({"view"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(Sha256(), before) << "view writes nothing";
    const std::vector<std::string> named = LinesFrom(view.out, "disk 0: the ");
    EXPECT_EQ(named, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << view.out;
    // The second partition as the copy in use holds it.
    EXPECT_NE(view.out.find(" 6144 10239 "), std::string::npos) << view.out;

    const RunResult created = Host({"create-volume", "--disk", "0", "--start", "20480", "--size", "1M", "--commit"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    EXPECT_EQ(GptTest::SgdiskCopies(image_), "agree");
    const RunResult again = Host({"view"});
    EXPECT_TRUE(LinesFrom(again.out, "disk 0: the ").empty()) << again.out;
    EXPECT_NE(again.out.find(" 20480 22527 "), std::string::npos) << again.out;
  }
}

}  // namespace
