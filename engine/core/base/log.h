#pragma once
// The engine's log streams: stack objects that collect one line of text and
// hand it to the trace path as exactly one entry when they go away. Beside
// them, the fixed multi-line text of an error and its chain of reasons.
#include <cstdint>
#include <string>

#include "common/error.h"

namespace Fdisk {
namespace Log {

// Component number of every engine diagnostic.
constexpr uint32_t kEngineComponent = 16;

constexpr int32_t kDebugLevel = 1;
constexpr int32_t kInfoLevel = 2;
constexpr int32_t kWarningLevel = 3;

class Out {
 public:
  Out(int32_t level, uint32_t component) : level_(level), component_(component) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // Flushes, also while an exception propagates; never throws.
  virtual ~Out();

  // 8-bit (UTF-8) text.
  Out& Append(const std::string& fragment) {
    text_ += fragment;
    return *this;
  }
  Out& Append(const char* fragment) {
    if (fragment != nullptr) text_ += fragment;
    return *this;
  }
  // UTF-16 text, appended as UTF-8.
  Out& AppendWide(const std::u16string& fragment);
  // The error-chain text of the error.
  Out& AppendError(const Common::Error& error);

  Out& operator<<(const std::string& fragment) { return Append(fragment); }
  Out& operator<<(const char* fragment) { return Append(fragment); }
  Out& operator<<(const std::u16string& fragment) { return AppendWide(fragment); }
  Out& operator<<(const Common::Error& error) { return AppendError(error); }

  // Emits the collected text as one trace entry (also when it is empty) and
  // empties it.
  void Flush();

  int32_t GetLevel() const noexcept { return level_; }
  uint32_t GetComponent() const noexcept { return component_; }
  const std::string& GetText() const noexcept { return text_; }

 private:
  int32_t level_;
  uint32_t component_;
  std::string text_;
};

namespace Wrn {
// Level 3: delivered at the trace path's threshold.
class Out : public Log::Out {
 public:
  explicit Out(uint32_t component = kEngineComponent) : Log::Out(kWarningLevel, component) {}
};
}  // namespace Wrn

namespace Inf {
// Level 2: the lowest level the trace path delivers.
class Out : public Log::Out {
 public:
  explicit Out(uint32_t component = kEngineComponent) : Log::Out(kInfoLevel, component) {}
};
}  // namespace Inf

namespace Dbg {
// Level 1: dropped unless the threshold is 1 or below.
class Out : public Log::Out {
 public:
  explicit Out(uint32_t component = kEngineComponent) : Log::Out(kDebugLevel, component) {}
};
}  // namespace Dbg

// The chain text of the error: "(no error)\n" for an error of code 0,
// otherwise per record "\nERROR:    0x%08X:0x%04X\nTEXT:     ...\nLINE TAG: %llX\n",
// records joined by "---------".
std::string ErrorToString(const Common::Error& error);
// Appends the chain text of the error to `out`.
void FormatErrorChain(std::string& out, const Common::Error& error);

}  // namespace Log
}  // namespace Fdisk
