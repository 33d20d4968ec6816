#pragma once
// What the detection tests share: the trace lines and traced errors a run
// leaves, and FAT images made by mkfs.fat and filled by mcopy whose boot
// code names the DOS loader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/process.h"

namespace DetectTest {

struct TracedError {
  int32_t level;
  uint32_t code;
  uint32_t reason;
};

inline std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline std::vector<TracedError>& Errors() {
  static std::vector<TracedError> errors;
  return errors;
}

inline void KeepLine(int32_t, uint32_t component, uint32_t, const char16_t* text) {
  if (component == 57) Lines().push_back(Common::ToUtf8(std::u16string(text)));
}
inline void KeepLineEx(int32_t level, uint32_t component, uint32_t sub, const char16_t* text, uint32_t, uint32_t) {
  KeepLine(level, component, sub, text);
}
inline void KeepError(int32_t level, const Common::Error* error) {
  if (error != nullptr) Errors().push_back(TracedError{level, error->Code(), error->Reason().Code()});
}

// Collects what the detection traces while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    Lines().clear();
    Errors().clear();
    Common::AddTraceSink(KeepLine, KeepLineEx, KeepError);
    Common::SetBelowThresholdTap(KeepLine);
  }
  ~TraceCapture() {
    Common::SetBelowThresholdTap(nullptr);
    Common::RemoveTraceSink(KeepLine);
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& l : Lines()) text += l + "\n";
    return text;
  }
  bool HasError(uint32_t code) const {
    for (const TracedError& e : Errors())
      if (e.code == code) return true;
    return false;
  }
  // The errors traced as skipped detector calls.
  std::vector<TracedError> Skipped() const {
    std::vector<TracedError> found;
    for (const TracedError& e : Errors())
      if (e.code == 0x390008) found.push_back(e);
    return found;
  }
};

inline void PutFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The DOS loader names in the boot code, where the probes look for them.
inline void NameDosLoader(const std::string& image) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(0x1C0);
  f << "IO      SYSMSDOS   SYS";
}

// A FAT16 image of `files` (name on the volume, content), in its own folder.
class FatVolume {
 public:
  explicit FatVolume(const std::vector<std::pair<std::string, std::string>>& files, bool dosBootCode = true)
      : dir_("corvane-detect") {
    image_ = dir_ / "fat.img";
    FatTest::MakeFat(image_, {"-F", "16"}, 16384);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string local = dir_ / ("f" + std::to_string(i));
      PutFile(local, files[i].second);
      const TestSupport::RunResult r = FatTest::Mtools("mcopy", image_, {local, "::/" + files[i].first});
      EXPECT_EQ(r.status, 0) << files[i].first << ": " << r.err;
    }
    if (dosBootCode) NameDosLoader(image_);
  }
  void MakeDirectory(const std::string& path) {
    const TestSupport::RunResult r = FatTest::Mtools("mmd", image_, {"::/" + path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  }
  const std::string& Image() const { return image_; }

 private:
  TestSupport::TempDir dir_;
  std::string image_;
};

// A loader file of `size` bytes carrying `marker` in its middle.
inline std::string LoaderFile(size_t size, const std::string& marker) {
  std::string bytes(size, 'x');
  if (!marker.empty() && marker.size() < size) bytes.replace(size / 2, marker.size(), marker);
  return bytes;
}

}  // namespace DetectTest
