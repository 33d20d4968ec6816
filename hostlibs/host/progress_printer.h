#pragma once
// How the host shows a request's progress records on standard error. On a
// terminal: one line rewritten in place, with the share done, the bytes
// done and their rate where the command said how many bytes the work
// carries, and the time left. Elsewhere (a log, a pipe): a line when the
// share has grown by 5 points since the last one or 10 s have passed, the
// first and the last always, so a log stays short. Header-only: tests of
// the plug-in's side print through it without the host's other sources.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/progress.h"
#include "common/text.h"

namespace Host {

// A progress record's share done as a whole percentage: its percentage
// word counts against its state word (steps of 100 each), capped at 100.
inline uint32_t WholePercent(const Core::ProgressRecord& record) {
  const uint64_t total = record.GetState();
  const uint64_t done = record.GetPercent();
  if (total == 0) return done > 100 ? 100 : static_cast<uint32_t>(done);
  return done >= total ? 100 : static_cast<uint32_t>(done * 100 / total);
}

// One progress record as the host prints it: "progress N% TEXT".
inline std::string ProgressLine(const Core::ProgressRecord& record) {
  std::string line = "progress " + std::to_string(WholePercent(record)) + "%";
  const std::string text = Common::ToUtf8(record.GetText());
  if (!text.empty()) line += " " + text;
  return line;
}

class ProgressPrinter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kLogStepPercent = 5;
  static constexpr std::chrono::seconds kLogInterval{10};

  ProgressPrinter(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  ~ProgressPrinter() { End(); }
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  // The bytes the request's work carries (0: not known); the terminal line
  // then counts them.
  void SetWorkBytes(uint64_t bytes) { workBytes_ = bytes; }

  void Post(const Core::ProgressRecord& record, Clock::time_point now) {
    if (!out_) return;
    // The engine posts a step's state more than once; a line repeats nothing.
    const std::string line = ProgressLine(record);
    const uint32_t percent = WholePercent(record);
    if (!started_) {
      started_ = true;
      first_ = now;
    }
    // A step of its own: a new text or a new step number starts its clock.
    // The last step's end is still that step.
    const uint32_t step =
        record.GetState() >= 100 ? std::min(record.GetPercent(), record.GetState() - 1) / 100 : 0;
    const std::u16string& text = record.GetText();
    if (step != step_ || (!text.empty() && text != stepText_) || !stepStarted_) {
      step_ = step;
      stepText_ = text;
      stepStart_ = now;
      stepStarted_ = true;
    }
    if (line == lastLine_) return;
    if (terminal_) {
      lastLine_ = line;
      const std::string shown = line + Details(record, now);
      std::fprintf(out_, "\r%s\033[K", shown.c_str());
      lineOpen_ = true;
      std::fflush(out_);
      return;
    }
    // A share that went back is a new phase: said at once.
    const bool due = printed_ == 0 || percent >= lastPercent_ + kLogStepPercent || percent < lastPercent_ ||
                     (percent == 100 && lastPercent_ != 100) ||
                     (percent != lastPercent_ && now - lastPrinted_ >= kLogInterval);
    if (!due) return;
    lastLine_ = line;
    lastPercent_ = percent;
    lastPrinted_ = now;
    ++printed_;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  // Ends a terminal line left open.
  void End() {
    if (!lineOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    lineOpen_ = false;
  }

 private:
  static std::string Mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes >> 20);
    return text;
  }
  static std::string Duration(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
      std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min", seconds / 3600, seconds / 60 % 60);
    else if (seconds >= 60)
      std::snprintf(text, sizeof text, "%" PRIu64 " min %02" PRIu64 " s", seconds / 60, seconds % 60);
    else
      std::snprintf(text, sizeof text, "%" PRIu64 " s", seconds);
    return text;
  }

  // ": 430 MiB of 1024 MiB, 120 MiB/s, 5 s left". The bytes are the named
  // step's share of the work: the steps without a text (the table's edits)
  // carry next to none of it.
  std::string Details(const Core::ProgressRecord& record, Clock::time_point now) const {
    using Millis = std::chrono::milliseconds;
    std::string details;
    const bool steps = record.GetState() >= 100;
    const uint64_t inStep = steps ? (record.GetPercent() >= record.GetState() ? 100 : record.GetPercent() % 100)
                                  : WholePercent(record);
    const uint64_t stepMillis = static_cast<uint64_t>(std::chrono::duration_cast<Millis>(now - stepStart_).count());
    const bool counted = workBytes_ && !record.GetText().empty();
    if (counted) {
      const uint64_t done = workBytes_ / 100 * inStep + workBytes_ % 100 * inStep / 100;
      details += Mebibytes(done) + " of " + Mebibytes(workBytes_);
      if (stepMillis >= 500) details += ", " + Mebibytes(done * 1000 / stepMillis) + "/s";
    }
    // The time left: of the step whose bytes are counted, else of the whole.
    const uint64_t share = counted ? inStep : WholePercent(record);
    const uint64_t millis =
        counted ? stepMillis : static_cast<uint64_t>(std::chrono::duration_cast<Millis>(now - first_).count());
    if (share > 0 && share < 100 && millis >= 1000)
      details += std::string(details.empty() ? "" : ", ") + Duration(millis * (100 - share) / share / 1000) + " left";
    return details.empty() ? details : ": " + details;
  }

  FILE* out_;
  bool terminal_;
  uint64_t workBytes_ = 0;
  bool lineOpen_ = false;  // a terminal line not yet ended
  bool started_ = false;
  Clock::time_point first_;
  bool stepStarted_ = false;
  uint32_t step_ = 0;
  std::u16string stepText_;
  Clock::time_point stepStart_;
  std::string lastLine_;
  uint32_t lastPercent_ = 0;
  Clock::time_point lastPrinted_;
  uint64_t printed_ = 0;
};

}  // namespace Host
