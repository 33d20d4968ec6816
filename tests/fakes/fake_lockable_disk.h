#pragma once
// Replaced by the platform side of Fdisk::DiskImpl: a disk lock that counts
// its holds and fails on demand, and a host that answers the lock question
// from a script.
#include <cstdint>
#include <deque>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/model/device.h"

namespace Fakes {

class FakeLockableDisk : public Fdisk::LockableDisk {
 public:
  // Lock fails this many times more with `lockError` (-1: always).
  int lockFailures = 0;
  uint32_t lockError = 0x120005;
  uint32_t rereadError = 0;
  uint32_t unlockError = 0;

  int lockCalls = 0;
  int unlockCalls = 0;
  int rereadCalls = 0;
  int holds = 0;

  Common::Error Lock() override {
    ++lockCalls;
    if (lockFailures != 0) {
      if (lockFailures > 0) --lockFailures;
      return Common::Error(COMMON_LINE_TAG, lockError, u"Device busy.");
    }
    ++holds;
    return Common::Error();
  }
  Common::Error Unlock() override {
    ++unlockCalls;
    if (unlockError != 0) return Common::Error(COMMON_LINE_TAG, unlockError, u"Device stuck.");
    if (holds > 0) --holds;
    return Common::Error();
  }
  Common::Error Reread() override {
    ++rereadCalls;
    if (rereadError != 0) return Common::Error(COMMON_LINE_TAG, rereadError, u"Re-read refused.");
    return Common::Error();
  }
};

class ScriptedLockHost : public Fdisk::Callback::DeviceLockError {
 public:
  // Answers taken in turn; once used up the answer is left untouched.
  std::deque<int> answers;
  std::vector<uint32_t> askedCodes;
  std::vector<int> askedBiosNumbers;

  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    askedCodes.push_back(info.error->Code());
    askedBiosNumbers.push_back(*info.biosNumber);
    if (answers.empty()) return false;
    *info.answer = answers.front();
    answers.pop_front();
    return true;
  }
};

}  // namespace Fakes
