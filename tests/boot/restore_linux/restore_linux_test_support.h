#pragma once
// What the Linux restore tests share: the lines and errors a run traces,
// and a readable in-memory file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/trace.h"
#include "mount/unixtree/memory_file.h"
#include "tests/support/power_cut_harness.h"

namespace RestoreLinuxTest {

struct TracedLine {
  int32_t level;
  uint32_t component;
  std::string text;
};

struct TracedError {
  int32_t level;
  uint32_t code;
  std::string text;
};

inline std::vector<TracedLine>& Lines() {
  static std::vector<TracedLine> lines;
  return lines;
}
inline std::vector<TracedError>& Errors() {
  static std::vector<TracedError> errors;
  return errors;
}

inline void KeepLine(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  Lines().push_back(TracedLine{level, component, Common::ToUtf8(std::u16string(text))});
}
inline void KeepLineEx(int32_t level, uint32_t component, uint32_t sub, const char16_t* text, uint32_t, uint32_t) {
  KeepLine(level, component, sub, text);
}
inline void KeepError(int32_t level, const Common::Error* error) {
  if (error != nullptr) Errors().push_back(TracedError{level, error->Code(), Common::ToUtf8(error->Text())});
}

// Collects every trace line (debug ones too) and traced error while it lives.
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
  std::vector<std::string> Texts(uint32_t component) const {
    std::vector<std::string> texts;
    for (const TracedLine& line : Lines())
      if (line.component == component) texts.push_back(line.text);
    return texts;
  }
  const std::vector<TracedError>& TracedErrors() const { return Errors(); }
};

inline std::unique_ptr<i_file> TextFile(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  uint32_t count = 0;
  if (!text.empty()) file->Write(text.data(), static_cast<uint32_t>(text.size()), count);
  file->Seek(0);
  return std::unique_ptr<i_file>(file.release());
}

// A power-cut edit of the restore's writes on a device that caches writes,
// the long segments between flushes sampled.
inline TestSupport::PowerCutEdit CachedRestoreEdit(const std::string& name, const std::string& image) {
  TestSupport::PowerCutEdit cut;
  cut.name = name;
  cut.image = image;
  cut.writeCache = true;
  cut.pick = TestSupport::SampleLongSegments;
  cut.sampledSubsets = 12;
  cut.subsetSeed = 148;
  return cut;
}

}  // namespace RestoreLinuxTest
