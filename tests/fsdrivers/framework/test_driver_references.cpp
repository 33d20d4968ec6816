// File and iterator references over the test driver's objects: the open
// rules, positions, first-error-sticks and the end of an iteration.
#include <gtest/gtest.h>

#include <memory>

#include "tests/fsdrivers/framework/object_driver_rig.h"

namespace {

using ObjectRig::CodeOf;
using ObjectRig::Taken;
using TestFakes::PosixDriver;
using FileRef = FileSystemDriver::FileReference;

struct References : ::testing::Test {
  ObjectRig::Rig<PosixDriver> rig;
  PosixDriver* d() { return rig.driver; }
  void SetUp() override { d()->AddPath(u"/f", false); }
  // Opens /f through the driver's own objects, as the adaptors do.
  uint32_t Open(bool writable, bool noLock, std::unique_ptr<FileRef>* out) {
    return CodeOf([&] {
      Common::MutexGuard lock(d()->ObjectMutex());
      FileSystemDriver::FileObject* o = d()->GetDirectoryObject(u"/")->OpenFile(u"f");
      out->reset(FileSystemDriver::MakeFileReference(d(), o, writable, noLock));
    });
  }
};

TEST_F(References, OpenRulesFollowReadersWritersAndLockHolders) {
  struct Mode {
    bool writable;
    bool noLock;
  };
  struct Case {
    const char* what;
    std::vector<Mode> held;
    Mode asked;
    bool refused;
  } cases[] = {
      {"two locked reads", {{false, false}}, {false, false}, false},
      {"write after locked reads", {{false, false}, {false, false}}, {true, false}, true},
      {"unlocked write beside unlocked reads", {{false, true}, {false, true}}, {true, true}, false},
      {"unlocked write beside a locked read", {{false, true}, {false, false}}, {true, true}, true},
      {"locked read beside a writer", {{true, true}}, {false, false}, true},
      {"unlocked read beside an unlocked writer", {{true, true}}, {false, true}, false},
      {"unlocked read beside a locked writer", {{true, false}}, {false, true}, true},
      {"locked write on an unopened file", {}, {true, false}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<FileRef>> held(c.held.size());
    for (size_t i = 0; i < c.held.size(); ++i) ASSERT_EQ(Open(c.held[i].writable, c.held[i].noLock, &held[i]), 0u) << c.what;
    std::unique_ptr<FileRef> asked;
    EXPECT_EQ(Open(c.asked.writable, c.asked.noLock, &asked), c.refused ? Common::kErrFileOpen : 0u) << c.what;
    if (!held.empty()) {
      // A refusal changes no counter.
      FileSystemDriver::FileObject* o = held[0]->Object();
      uint32_t r = 0;
      for (auto& h : held) r += h ? 1 : 0;
      EXPECT_EQ(o->references, r + (asked ? 1 : 0)) << c.what;
    }
  }
  EXPECT_EQ(d()->liveFiles, 0);
}

TEST_F(References, ClosingTheLastWriterFlushesAndUnlinks) {
  std::unique_ptr<FileRef> reader, writer;
  ASSERT_EQ(Open(false, true, &reader), 0u);
  ASSERT_EQ(Open(true, true, &writer), 0u);
  FileSystemDriver::FileObject* o = writer->Object();
  EXPECT_TRUE(o->Linked());
  d()->FlushAll();
  EXPECT_EQ(d()->counters.fileFlushes, 1);
  writer.reset();
  EXPECT_EQ(d()->counters.fileFlushes, 2);
  EXPECT_FALSE(o->Linked());
  reader.reset();
  EXPECT_EQ(d()->counters.fileFlushes, 2);
  EXPECT_EQ(d()->liveFiles, 0);
}

TEST_F(References, PositionsAdvanceByWhatWasDoneAndTheFirstErrorSticks) {
  d()->nodes[d()->Find(u"/f")].data = "0123456789";
  std::unique_ptr<FileRef> f;
  ASSERT_EQ(Open(true, false, &f), 0u);
  char buffer[16] = {};
  uint32_t n = 0;
  f->Read(buffer, 4, n);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(f->Tell(0), 4u);
  EXPECT_EQ(f->SeekEnd(static_cast<uint64_t>(-2)), 8u);
  f->Seek(2);
  static_cast<TestFakes::ObjectFile<FileSystemDriverPosix>*>(f->Object())->failReadAfter = 3;
  f->Read(buffer, 6, n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(f->Tell(0), 5u);
  EXPECT_EQ(f->LastError().Code(), Common::kErrFileRead);
  // Later failures do not replace it, and calls do nothing meanwhile.
  d()->failAll = true;
  f->SetSize(0);
  f->Seek(0);
  EXPECT_EQ(f->Tell(0), 5u);
  EXPECT_EQ(f->GetSize(), 0u);
  EXPECT_EQ(Taken(*f), Common::kErrFileRead);
  d()->failAll = false;
}

TEST_F(References, AFullVolumeShowsOnlyInTheShortCount) {
  d()->nodes[d()->Find(u"/f")].capacity = 6;
  std::unique_ptr<FileRef> f;
  ASSERT_EQ(Open(true, false, &f), 0u);
  uint32_t n = 0;
  f->Write("abcdefgh", 8, n);
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(f->HasError());
  f->Seek(0);
  f->Write("xy", 2, n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(d()->nodes[d()->Find(u"/f")].data, "xycdef");
}

TEST_F(References, ControlRequests) {
  std::unique_ptr<FileRef> reader, writer;
  ASSERT_EQ(Open(false, true, &reader), 0u);
  uint32_t times[7] = {ControlCode('S', 'F', 'T', 'M'), 5};
  reader->Control(times);
  EXPECT_EQ(Taken(*reader), Common::kErrReadOnly);
  reader->Seek(1024);
  uint32_t extent[6] = {ControlCode('G', 'S', 'E', 'C')};
  extent[5] = 0xFFFFFFFFu;
  reader->Control(extent);
  EXPECT_FALSE(reader->HasError());
  EXPECT_EQ(extent[1], 1002u);
  EXPECT_EQ(extent[3], 8u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(extent)[20], 0u);
  reader.reset();
  ASSERT_EQ(Open(true, true, &writer), 0u);
  writer->Control(times);
  EXPECT_FALSE(writer->HasError());
  EXPECT_EQ(d()->nodes[d()->Find(u"/f")].times[0], 5u);
}

TEST_F(References, IteratorsEndOnceAndThenAnswerNothing) {
  Common::MutexGuard lock(d()->ObjectMutex());
  d()->AddPath(u"/e");
  std::unique_ptr<i_dir::iterator> empty(
      FileSystemDriver::MakeIteratorReference(d(), d()->GetDirectoryObject(u"/e")->CreateIterator()));
  EXPECT_EQ(empty->GetName(), nullptr);
  EXPECT_EQ(empty->GetSize(), 0u);
  empty->Next();
  EXPECT_EQ(Taken(*empty), Common::kErrFileEnd);
  EXPECT_EQ(empty->GetFileType(), 0u);
  EXPECT_EQ(Taken(*empty), Common::kErrFileEnd);

  d()->AddPath(u"/g", false);
  std::unique_ptr<FileSystemDriver::IteratorReference> it(
      FileSystemDriver::MakeIteratorReference(d(), d()->GetDirectoryObject(u"/")->CreateIterator()));
  std::vector<std::u16string> names;
  while (!it->HasError()) {
    names.push_back(it->GetName());
    it->Next();
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"e", u"f", u"g"}));
  // The end let the object go; the empty directory's reference never had one.
  EXPECT_EQ(d()->liveIterators, 0);
  EXPECT_EQ(it->TakeError().Code(), Common::kErrFileEnd);
  FirstSectorRequest request{ControlCode('G', 'P', 'H', 'L'), 0, it.get(), 0};
  EXPECT_EQ(CodeOf([&] { d()->Control(reinterpret_cast<uint32_t*>(&request)); }), Common::kErrFileEnd);
  uint32_t security[4] = {ControlCode('G', 'R', 'S', 'Q')};
  it->Control(security);
  EXPECT_EQ(Taken(*it), Common::kErrFileEnd);
}

TEST_F(References, AFileOutlivesItsDirectoryAndKeepsTheDriver) {
  std::unique_ptr<ri_file> f;
  {
    std::unique_ptr<rio_dir> root(d()->OpenRoot());
    d()->nodes[d()->Find(u"/f")].data = "kept";
    f.reset(root->OpenFile(u"f", false));
    ASSERT_TRUE(f);
  }
  const uint32_t before = d()->Count();
  char buffer[8] = {};
  uint32_t n = 0;
  f->Read(buffer, 8, n);
  EXPECT_EQ(std::string(buffer, n), "kept");
  f.reset();
  EXPECT_EQ(d()->Count(), before - 1);
}

}  // namespace
