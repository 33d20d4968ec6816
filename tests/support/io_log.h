#pragma once
// What a program under test asked of one image file, as the preloaded
// io_log library (tests/support/preload/io_log_preload.cpp) logs it: its
// reads and writes, the exclusive lock a commit takes and the moment a
// change's record is complete.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

struct LoggedIo {
  // 'R', 'W', 'L' (exclusive lock), 'B' (a change's record begun), 'C' (a
  // change's record completed)
  char op = 0;
  uint64_t byte = 0;
  uint64_t bytes = 0;
};

// The `env` words that run a program with `library` preloaded, logging
// into `log` what it asks of `file`; the sanitizer's runtime then comes
// after the preloaded library.
inline std::vector<std::string> IoLogEnvironment(const std::string& library, const std::string& log,
                                                 const std::string& file) {
  std::vector<std::string> environment{"env", "LD_PRELOAD=" + library, "CORVANE_IO_LOG=" + log,
                                       "CORVANE_IO_LOG_FILE=" + file};
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  return environment;
}

inline std::vector<LoggedIo> ReadIoLog(const std::string& path) {
  std::vector<LoggedIo> log;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    LoggedIo io;
    fields >> io.op >> io.byte >> io.bytes;
    if (io.op != 0) log.push_back(io);
  }
  return log;
}

// The span of a commit that builds its change: from the first exclusive
// lock to the first record completed after it; empty (begin == end) when
// either is missing.
struct ChangeSpan {
  std::vector<LoggedIo>::const_iterator begin, end;
  bool Found() const { return begin != end; }
};

inline ChangeSpan SpanOfChange(const std::vector<LoggedIo>& log) {
  const auto locked = std::find_if(log.begin(), log.end(), [](const LoggedIo& e) { return e.op == 'L'; });
  const auto completed = std::find_if(locked, log.end(), [](const LoggedIo& e) { return e.op == 'C'; });
  if (locked == log.end() || completed == log.end()) return ChangeSpan{log.end(), log.end()};
  return ChangeSpan{locked, completed};
}

// From the first record begun after the first exclusive lock to the first
// record completed after that: while the change holds writes back.
inline ChangeSpan SpanOfHeldChange(const std::vector<LoggedIo>& log) {
  const auto locked = std::find_if(log.begin(), log.end(), [](const LoggedIo& e) { return e.op == 'L'; });
  const auto begun = std::find_if(locked, log.end(), [](const LoggedIo& e) { return e.op == 'B'; });
  const auto completed = std::find_if(begun, log.end(), [](const LoggedIo& e) { return e.op == 'C'; });
  if (begun == log.end() || completed == log.end()) return ChangeSpan{log.end(), log.end()};
  return ChangeSpan{begun, completed};
}

// The reads within `span` that reach bytes [from, to) of the file before
// a write there.
inline uint32_t ReadsBeforeWritten(const ChangeSpan& span, uint64_t from, uint64_t to) {
  uint32_t reads = 0;
  for (auto e = span.begin; e != span.end; ++e) {
    if (e->byte >= to || e->byte + e->bytes <= from) continue;
    if (e->op == 'W') break;
    if (e->op == 'R') ++reads;
  }
  return reads;
}

}  // namespace TestSupport
