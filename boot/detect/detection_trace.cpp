#include "boot/detect/detection_trace.h"

#include <cstdio>
#include <cstring>

#include "boot/workspace/workspace_model.h"
#include "common/trace.h"

namespace qir {
namespace {

constexpr int32_t kDebugLevel = 1;
constexpr int32_t kMessageLevel = 2;
constexpr int32_t kDeepestIndented = 256;

char g_line[kTraceLineBytes];
int32_t g_level = 0;

// Descriptions go into the line buffer without indentation: they become
// arguments of lines that bring their own.
void Describe(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Describe(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_line, kTraceLineBytes, format, args);
  va_end(args);
}

void TraceWith(const std::string& line, const char* suffix) {
  std::string text = line;
  // The suffix goes on only where it fits in the line buffer too.
  if (text.size() + std::strlen(suffix) < kTraceLineBytes) text += suffix;
  Common::TraceExA(kDebugLevel, kDetectionTraceComponent, 0, text.c_str(), 0, 0);
}

}  // namespace

void FormatTraceLine(int32_t levelChange, const char* format, va_list args) {
  g_level += levelChange;
  if (format == nullptr || *format == '\0') return;
  const uint32_t indent = g_level >= 1 && g_level <= kDeepestIndented ? 2u * static_cast<uint32_t>(g_level) : 0;
  std::memset(g_line, ' ', indent);
  std::vsnprintf(g_line + indent, kTraceLineBytes - indent, format, args);
}

const char* TraceLine() { return g_line; }

void DebugTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatTraceLine(0, format, args);
  va_end(args);
  Common::TraceExA(kDebugLevel, kDetectionTraceComponent, 0, g_line, 0, 0);
}

void TraceMessage(const std::u16string& text) {
  Common::Trace(kMessageLevel, kDetectionTraceComponent, 0, text.c_str());
}

LogScope::LogScope(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_line[0] = '\0';
  FormatTraceLine(0, format, args);
  va_end(args);
  text_ = g_line;
  TraceWith(text_, " begin");
  ++g_level;
}

LogScope::~LogScope() {
  --g_level;
  if (!text_.empty()) TraceWith(text_, " end");
}

std::string DescribeComputer(const ComputerKind& computer) {
  Describe("Computer - %s", computer.local ? "local" : computer.emulated ? "emulated" : "archive");
  return g_line;
}

std::string DescribeDisk(const DiskFacts& disk) {
  std::string text = "Disk";
  char part[96];
  if (disk.hasComputer && !disk.computerHidesBiosNumbers) {
    std::snprintf(part, sizeof part, " BIOS num - %d", static_cast<int32_t>(disk.biosNumber));
    text += part;
  }
  if (disk.guid != Common::Guid()) text += " GUID - " + disk.guid.ToString();
  std::snprintf(part, sizeof part, " NtSignature - %d", static_cast<int32_t>(disk.ntSignature));
  text += part;
  Describe("%s", text.c_str());
  return g_line;
}

std::string DescribePartition(const partition_info& partition) {
  Describe("Partition num - %d", static_cast<int32_t>(partition.get_number(0)));
  return g_line;
}

}  // namespace qir
