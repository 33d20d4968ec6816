#pragma once
// The detection's running account in the program's trace: printf-style
// lines, nested scopes that indent what lies between their begin and end,
// and one-line descriptions of what is looked at. One thread at a time
// writes it: the line buffer and the indentation are the process's.
#include <cstdint>
#include <cstdarg>
#include <string>

#include "common/guid.h"

namespace qir {

class partition_info;

constexpr uint32_t kDetectionTraceComponent = 57;
constexpr uint32_t kTraceLineBytes = 1024;

// Adds the change to the indentation, then formats the line behind the
// new level's indentation unless the format is null or empty.
void FormatTraceLine(int32_t levelChange, const char* format, va_list args);
// The line FormatTraceLine made last.
const char* TraceLine();
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceMessage(const std::u16string& text);

class LogScope {
 public:
  explicit LogScope(const char* format, ...) __attribute__((format(printf, 2, 3)));
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  std::string text_;
};

// What the descriptions need of a computer and a disk, as the workspace's
// records answer it.
struct ComputerKind {
  bool local = false;
  bool emulated = false;
};
struct DiskFacts {
  bool hasComputer = false;
  bool computerHidesBiosNumbers = false;
  uint32_t biosNumber = 0;
  Common::Guid guid;
  uint32_t ntSignature = 0;
};

std::string DescribeComputer(const ComputerKind& computer);
std::string DescribeDisk(const DiskFacts& disk);
std::string DescribePartition(const partition_info& partition);

}  // namespace qir
