// The wrappers of a mounted tree over scripted driver objects: what they
// unwrap before the driver sees it, and when the mount's guards go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "engine/fs/mount_wrappers.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

namespace Mount = Fdisk::Mount;

struct Log {
  std::vector<std::string> events;
  const void* lastEntry = nullptr;
  const void* madeIterator = nullptr;
  bool listingsEmpty = false;  // new listings stand at their end, as a driver's of an empty folder
};

class LoggedGuard : public OrvCommon::Guard {
 public:
  explicit LoggedGuard(Log& log) : log_(log) {}
  ~LoggedGuard() override { log_.events.push_back("guard"); }

 private:
  Log& log_;
};

class DriverIterator : public i_dir::iterator {
 public:
  explicit DriverIterator(Log& log) : log_(log) {}
  ~DriverIterator() override { log_.events.push_back("iterator"); }
  void Next() override { ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd)); }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u"entry"; }
  uint64_t GetSize() override { return 5; }
  uint32_t GetFileType() override { return EntryKinds::kRegular; }

 private:
  Log& log_;
};

class DriverFile : public rio_file {
 public:
  explicit DriverFile(Log& log) : log_(log) {}
  ~DriverFile() override { log_.events.push_back("file"); }
  void Read(void*, uint32_t, uint32_t& count) override { count = 0; }
  void Write(const void*, uint32_t size, uint32_t& count) override { count = size; }
  void Flush() override { log_.events.push_back("flush"); }
  void SetSize(uint64_t) override {}
  void LockShared(uint64_t, uint64_t, bool) override { log_.events.push_back("shared lock"); }
  void LockExclusive(uint64_t, uint64_t, bool) override { log_.events.push_back("exclusive lock"); }
  void Seek(uint64_t) override {}
  uint64_t Tell(int64_t) override { return 0; }
  uint64_t SeekEnd(uint64_t) override { return 0; }

 private:
  Log& log_;
};

class DriverDirectory : public Fakes::StubDirectory {
 public:
  explicit DriverDirectory(Log& log) : log_(log) {}
  ~DriverDirectory() override { log_.events.push_back("directory"); }
  i_dir::iterator* CreateIterator() override {
    auto* it = new DriverIterator(log_);
    log_.madeIterator = it;
    if (log_.listingsEmpty) it->ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return it;
  }
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool) override {
    log_.lastEntry = entry;
    return new DriverFile(log_);
  }
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool) override {
    log_.lastEntry = entry;
    return new DriverFile(log_);
  }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override { return new DriverFile(log_); }
  ro_file* OpenFileForWrite(const char16_t*, bool) override { return new DriverFile(log_); }
  using StubDirectory::OpenFileForWrite;
  ri_file* OpenFile(const char16_t*, bool) override { return new DriverFile(log_); }
  void Control(void* request) override {
    if (*static_cast<uint32_t*>(request) == ControlCode('G', 'P', 'H', 'L')) {
      auto* asked = static_cast<FirstSectorRequest*>(request);
      log_.lastEntry = asked->entry;
      asked->sector = asked->entry == log_.madeIterator ? 77 : 0;
      ReplaceError(Common::NoError);
      return;
    }
    StubDirectory::Control(request);
  }

 private:
  Log& log_;
};

TEST(MountWrappers, DriversSeeOnlyTheirOwnIterators) {
  Log log;
  auto guards = std::make_shared<OrvCommon::GuardList>();
  guards->Append(std::make_shared<LoggedGuard>(log));
  std::unique_ptr<rio_dir> root(new Mount::WrapperImpl<rio_dir>(new DriverDirectory(log), Fdisk::ObjectHandle(), guards));
  guards.reset();
  std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
  ASSERT_TRUE(it);
  EXPECT_NE(static_cast<const void*>(it.get()), log.madeIterator);

  std::unique_ptr<ri_file> read(root->OpenFileAt(it.get(), false));
  ASSERT_TRUE(read);
  EXPECT_EQ(log.lastEntry, log.madeIterator);
  std::unique_ptr<ro_file> write(root->OpenFileForWrite(it.get(), false));
  EXPECT_EQ(log.lastEntry, log.madeIterator);

  FirstSectorRequest request{ControlCode('G', 'P', 'H', 'L'), 0, it.get(), 0};
  root->Control(&request);
  EXPECT_EQ(log.lastEntry, log.madeIterator);
  EXPECT_EQ(request.sector, 77u);
  EXPECT_EQ(request.entry, it.get());  // the caller's request keeps its own iterator
  EXPECT_FALSE(root->HasError());

  // Flush reaches the driver through both file wrappers; a read-write file
  // keeps its locks, the others pass theirs on.
  std::unique_ptr<rio_file> both(root->OpenFileReadWrite(u"f", false));
  both->Flush();
  write->Flush();
  both->LockShared(0, 1, false);
  EXPECT_EQ(both->TakeError().Code(), Common::kErrNotSupported);
  read->LockShared(0, 1, false);
  write->LockExclusive(0, 1, false);
  EXPECT_EQ(log.events, (std::vector<std::string>{"flush", "flush", "shared lock", "exclusive lock"}));

  // The guards go with the last object, after the driver object it held.
  log.events.clear();
  root.reset();
  read.reset();
  write.reset();
  both.reset();
  EXPECT_EQ(log.events, (std::vector<std::string>{"directory", "file", "file", "file"}));
  it.reset();
  EXPECT_EQ(log.events.back(), "guard");
  EXPECT_EQ(log.events[log.events.size() - 2], "iterator");
}

TEST(MountWrappers, ErrorsMoveOntoTheWrapper) {
  Log log;
  std::unique_ptr<rio_dir> root(
      new Mount::WrapperImpl<rio_dir>(new DriverDirectory(log), Fdisk::ObjectHandle(), std::make_shared<OrvCommon::GuardList>()));
  auto& driver = *dynamic_cast<Mount::InterfaceWrapper<rio_dir>&>(*root).GetWrapped();
  EXPECT_EQ(root->OpenDirectory(u"x"), nullptr);  // the stub refuses
  EXPECT_EQ(root->LastError().Code(), Common::kErrNotSupported);
  EXPECT_FALSE(driver.HasError());
  // A wrap of null is null, and a good call leaves no error.
  EXPECT_EQ(root->OpenFileForWrite(static_cast<const file_identifier*>(nullptr), false), nullptr);
  std::unique_ptr<ri_file> file(root->OpenFile(u"f", false));
  EXPECT_TRUE(file);
  EXPECT_FALSE(root->HasError());
  // A listing born at its end says so before any call: a walk that asks
  // HasError first reads no name from it.
  log.listingsEmpty = true;
  std::unique_ptr<i_dir::iterator> empty(root->CreateIterator());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->HasError());
  EXPECT_EQ(empty->LastError().Code(), Common::kErrFileEnd);
  EXPECT_FALSE(root->HasError());
  // Separators are answered without touching the error.
  root->ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
  EXPECT_TRUE(root->IsSeparator(u'/'));
  EXPECT_EQ(root->LastError().Code(), Common::kErrFileRead);
}

}  // namespace
