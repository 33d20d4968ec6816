#pragma once
// Drives that count what the drive-letter tree asks of them: each hands
// out recording directories, which log every call with its names and
// answer a scripted error.
#include <cstdint>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "mount/drivetree/drive_letter_dir.h"
#include "tests/fakes/fake_directory_base.h"

namespace DriveTreeRig {

struct Log {
  std::vector<std::string> calls;
  void Add(const std::string& call) { calls.push_back(call); }
};

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

class RecordingDir : public Fakes::StubDirectory {
 public:
  RecordingDir(Log& log, std::string path, uint32_t answer) : log_(log), path_(std::move(path)), answer_(answer) {}
  ri_file* OpenFile(const char16_t* name, bool) override { return Record<ri_file>("OpenFile " + path_ + " " + Narrow(name)); }
  void DeleteFile(const char16_t* name) override { Record<void>("DeleteFile " + path_ + " " + Narrow(name)); }
  void Rename(const char16_t* a, const char16_t* b) override {
    Record<void>("Rename " + path_ + " " + Narrow(a) + " " + Narrow(b));
  }
  i_dir::iterator* CreateIterator() override { return Record<i_dir::iterator>("CreateIterator " + path_); }
  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    return Record<i_dir::iterator>("GetEntryIterator " + path_ + " " + Narrow(name));
  }
  void Control(void* request) override {
    uint32_t code;
    std::memcpy(&code, request, 4);
    log_.Add("Control " + path_ + " " + std::string(reinterpret_cast<const char*>(&code), 4));
    if (code == ControlCode('N', 'C', 'D', 'R')) static_cast<NoCacheRequest*>(request)->part = &uncached_;
    if (answer_) ReplaceError(Fail());
  }

  // The uncached side of a drive directory: 4096-byte transfers.
  class Uncached : public nocache_dir {
   public:
    rio_file* OpenUncached(const char16_t*, uint32_t, bool) override { return nullptr; }
    uint32_t GetSectorSize() override { return 4096; }
  };

 private:
  Common::Error Fail() const {
    if (answer_ != 0x40006) return Common::FileError(COMMON_LINE_TAG, answer_);
    // Out of memory deep in the chain, as a network share reports it.
    Common::Error outer = Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
    outer.SetReason(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return outer;
  }
  template <class T>
  T* Record(const std::string& call) {
    log_.Add(call);
    ReplaceError(answer_ ? Fail() : Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return nullptr;
  }

  Log& log_;
  std::string path_;
  uint32_t answer_;
  Uncached uncached_;
};

class CountingDrive : public MountManagerBase::DriveHandler {
 public:
  CountingDrive(Log& log, char letter, uint32_t kind = 131) : log_(log), letter_(letter), kind_(kind) {}
  Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) override {
    ++opens;
    log_.Add(std::string("open ") + letter_ + " " + Narrow(path));
    if (refuseOpen) {
      out = nullptr;
      return Common::FileError(COMMON_LINE_TAG, Common::kErrFileLock);
    }
    if (answerNothing) {
      out = nullptr;
      return Common::NoError;
    }
    out = new RecordingDir(log_, std::string(1, letter_) + Narrow(path), answer);
    return Common::NoError;
  }
  uint32_t GetDriveKind() override { return kind_; }
  uint32_t GetMountHandle() override { return 0x50 + static_cast<uint32_t>(letter_); }
  Common::Error Flush() override {
    log_.Add(std::string("flush ") + letter_);
    return failFlush ? Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite) : Common::NoError;
  }

  int opens = 0;
  uint32_t answer = 0;
  bool refuseOpen = false;
  bool answerNothing = false;
  bool failFlush = false;

 private:
  Log& log_;
  char letter_;
  uint32_t kind_;
};

// A manager whose table the test fills; the drives stay the test's.
class TestManager : public MountManager {
 public:
  ~TestManager() override {
    for (int i = 0; i < kLetters; ++i) SetHandler(i, nullptr);
  }
  void Put(char letter, MountManagerBase::DriveHandler* handler) { SetHandler(letter - 'A', handler); }
};

}  // namespace DriveTreeRig
