#pragma once
// Stand-in for the engine's mounter (the file-system layer's Fdisk::Mount::Mounter replaces it).
//
// While a ScopedFakeMounter lives, Fdisk::Mount::GetMounter hands out a
// RecordingMounter that logs every request into the scope's log and answers
// with a FakeDirectory, or throws the scripted error.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/directory_entry_request.h"
#include "common/error.h"
#include "common/file.h"
#include "engine/core/base/error.h"
#include "engine/fs/mounter.h"
#include "tests/fakes/fake_directory_base.h"

namespace Fakes {

// A directory that only knows its path; opening below it appends the name
// unless the name is in `missing`.
class FakeDirectory : public StubDirectory {
 public:
  FakeDirectory(std::u16string path, std::vector<std::u16string> missing = {})
      : path_(std::move(path)), missing_(std::move(missing)) {}
  rio_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string path(name);
    for (const auto& gone : missing_)
      if (gone == path) {
        ReplaceError(Common::FileError(0, Common::kErrFileNotFound));
        return nullptr;
      }
    ReplaceError(Common::NoError);
    return new FakeDirectory(path_ + u"|" + path, missing_);
  }
  using StubDirectory::OpenDirectoryPath;
  // Entries are found the same way: every name but the missing ones.
  void Control(void* request) override {
    auto* entry = static_cast<Common::DirectoryEntryRequest*>(request);
    if (entry->code != Common::DirectoryEntryRequestCode()) return StubDirectory::Control(request);
    for (const auto& gone : missing_)
      if (gone == *entry->name) return SetError(Common::FileError(0, Common::kErrFileNotFound));
    entry->entry.reset(new FakeDirectory(path_ + u"|" + *entry->name));
  }
  const std::u16string& Path() const { return path_; }

 private:
  std::u16string path_;
  std::vector<std::u16string> missing_;
};

struct MounterLog {
  struct Call {
    std::string what;  // "mount" or "open"
    const void* object = nullptr;  // the engine portion or operating system
    std::u16string path;
    uint32_t mode = 0;
    bool writable = false;
  };
  std::vector<Call> calls;
  Common::Error error;
  // Paths the mounted roots do not have.
  std::vector<std::u16string> missing;
};

class RecordingMounter : public Fdisk::Mount::Mounter {
 public:
  explicit RecordingMounter(MounterLog& log) : log_(log) {}
  std::unique_ptr<rio_dir> Mount(const Fdisk::WiseObject<Fdisk::Portion>& portion, uint32_t mode,
                                 bool writable) override {
    log_.calls.push_back({"mount", portion.get(), std::u16string(), mode, writable});
    if (log_.error.Failed()) Fdisk::Error::Throw(log_.error);
    return std::unique_ptr<rio_dir>(new FakeDirectory(u"root", log_.missing));
  }
  std::unique_ptr<rio_dir> OpenDirectory(const Fdisk::WiseObject<Fdisk::OperatingSystem>& system,
                                         const std::u16string& path, uint32_t mode, bool writable) override {
    log_.calls.push_back({"open", system.get(), path, mode, writable});
    if (log_.error.Failed()) Fdisk::Error::Throw(log_.error);
    return std::unique_ptr<rio_dir>(new FakeDirectory(path));
  }

 private:
  MounterLog& log_;
};

class ScopedFakeMounter {
 public:
  ScopedFakeMounter() {
    Current().store(&log);
    Fdisk::Mount::Mounter::SetMaker(&Make);
  }
  ~ScopedFakeMounter() {
    Fdisk::Mount::Mounter::SetMaker(nullptr);
    Current().store(nullptr);
  }
  ScopedFakeMounter(const ScopedFakeMounter&) = delete;
  ScopedFakeMounter& operator=(const ScopedFakeMounter&) = delete;

  MounterLog log;

 private:
  static std::atomic<MounterLog*>& Current() {
    static std::atomic<MounterLog*> current{nullptr};
    return current;
  }
  static std::shared_ptr<Fdisk::Mount::Mounter> Make() {
    return std::make_shared<RecordingMounter>(*Current().load());
  }
};

}  // namespace Fakes
