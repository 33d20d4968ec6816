/*
 * Drives the two component stubs from a method number and request bytes through to the reply.
 * Recording managers stand behind the stubs and note the name of each method that runs, so a test
 * can tell which one a number led to. GetRoutine looks up the number and reads the request, and
 * throws a Common::Error when either does not fit; Invoke on the routine it returns then calls the
 * manager and replies to the handler. The stubs are given plain pointers to the managers, so each
 * test declares its manager before the stub.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/binding/component_stubs.h"
#include "tests/component/binding/binding_testing.h"

namespace {

using namespace BindingTesting;
using namespace DiskManagementEx;

// Records which method ran and with what; answers success.
class RecordingDiskManager : public DiskManagerEx {
 public:
  Common::Error GetView(View& view, ComputerIdentifier) override { return Seen("GetView", view); }
  Common::Error Probe(const View& view, boost::shared_ptr<Context>&) override { return Seen("Probe", view); }
  Common::Error Apply(View& view, boost::shared_ptr<Context>&) override { return Seen("Apply", view); }
  Common::Error Analyse(const View& view, boost::shared_ptr<Context>&, boost::shared_ptr<Analysis>&) override {
    return Seen("Analyse", view);
  }
  Common::Error Refresh(View& view) override { return Seen("Refresh", view); }
  Common::Error OptimizeCommands(View& view) override { return Seen("OptimizeCommands", view); }
  Common::Error IsRebootRequired(const View& view, RebootMode& mode) override {
    // The incoming mode is kept before it is overwritten: with NEEDED_BEFORE in the request,
    // seenMode holds that value and the reply carries NEEDED_AFTER.
    seenMode = mode;
    mode = NEEDED_AFTER;
    return Seen("IsRebootRequired", view);
  }
  Common::Error SetRestoreOptions(const View& view, const RestoreOptions&) override {
    return Seen("SetRestoreOptions", view);
  }
  Common::Error GetAvailableOperations(const View& view, Guid, const std::vector<uint32_t>&,
                                       std::vector<uint32_t>&) override {
    return Seen("GetAvailableOperations", view);
  }
  Common::Error GetCheckpoints(const View& view, std::list<Checkpoint>&) override {
    return Seen("GetCheckpoints", view);
  }
  Common::Error SetCheckpoint(View& view, const std::u16string& description) override {
    seenDescription = description;
    return Seen("SetCheckpoint", view);
  }
  Common::Error Perform(View& view) override { return Seen("Perform", view); }
  Common::Error CheckFileSystem(View& view, boost::shared_ptr<CheckFileSystemContext>&) override {
    return Seen("CheckFileSystem", view);
  }
  Common::Error DefragFileSystem(View& view, boost::shared_ptr<DefragFileSystemContext>&) override {
    return Seen("DefragFileSystem", view);
  }

  // Notes the call and copies the script, so both can be checked after the routine that owns the
  // view is gone. The default Common::Error it returns has code 0, which counts as success.
  Common::Error Seen(const char* name, const View& view) {
    called.push_back(name);
    seenScript = view.Script;
    return Common::Error();
  }

  std::vector<std::string> called;
  std::string seenScript;
  RebootMode seenMode = NOT_NEEDED;
  std::u16string seenDescription;
};

class RecordingSectoriaManager : public SectoriaManager {
 public:
  Common::Error Read(const View&, const Guid&, std::vector<uint8_t>&, uint64_t, uint64_t) override {
    return Seen("Read");
  }
  Common::Error Write(const View&, const Guid&, const std::vector<uint8_t>&, uint64_t) override {
    return Seen("Write");
  }
  Common::Error Copy(const View&, const Guid&, uint64_t, uint64_t, const Guid&, uint64_t) override {
    return Seen("Copy");
  }
  Common::Error Fill(const View&, const Guid&, const FillPattern&, uint64_t, uint64_t) override {
    return Seen("Fill");
  }
  Common::Error Search(const View&, const Guid&, const SearchRequest&, uint64_t, uint64_t, SearchResult&) override {
    return Seen("Search");
  }
  Common::Error Seen(const char* name) {
    called.push_back(name);
    return Common::Error();
  }
  std::vector<std::string> called;
};

// Gives the code GetRoutine throws for a number, or 0 when it throws nothing, so a number taken by
// mistake fails the comparison too. The handler may be null because no reply is expected.
uint32_t UnknownNumberCode(const Core::ComponentStub& stub, uint32_t number) {
  const Bytes request = PacketTesting::Fixture("");
  try {
    stub.GetRoutine(number, request.data(), static_cast<uint32_t>(request.size()), 0, nullptr);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(ComponentStubs, NumbersOutsideEachTableAreUnknownMethods) {
  RecordingDiskManager manager;
  RecordingSectoriaManager editor;
  const DiskManagerExComponentStub disks(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  const SectoriaManagerComponentStub sectors(&editor, kSectoriaManagerComponentId, kSectoriaManagerComponentName);
  // The disk manager serves 1 to 14, so 0 and 15 are its nearest neighbours outside; 16 and 20 are
  // the sector editor's first and last numbers and must not be taken here.
  for (uint32_t number : {0u, 15u, 16u, 20u, 0xFFFFFFFFu})
    EXPECT_EQ(UnknownNumberCode(disks, number), 0xAD000Bu) << number;
  // The same the other way round: 15 and 21 enclose the range 16 to 20, while 1 and 14 belong to
  // the disk manager.
  for (uint32_t number : {0u, 1u, 14u, 15u, 21u})
    EXPECT_EQ(UnknownNumberCode(sectors, number), 0xAD000Bu) << number;
  EXPECT_TRUE(manager.called.empty());
  EXPECT_TRUE(editor.called.empty());
}

TEST(ComponentStubs, EachDiskManagerNumberCallsItsRoutineUnderItsElementNames) {
  // Position gives the number: names[0] is number 1 and names[6], SetCheckpoint, is number 7. The
  // order is that of the method numbers, not of the methods in the class above, so it must not be
  // sorted or regrouped.
  const char* const names[] = {"GetView",          "Probe",           "Apply",           "Analyse",
                               "Refresh",          "OptimizeCommands", "SetCheckpoint",   "IsRebootRequired",
                               "SetRestoreOptions", "GetAvailableOperations", "GetCheckpoints", "Perform",
                               "CheckFileSystem",  "DefragFileSystem"};
  RecordingDiskManager manager;
  const DiskManagerExComponentStub stub(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  for (uint32_t number = 1; number <= 14; ++number) {
    const std::string name = names[number - 1];
    SCOPED_TRACE(name);
    View view;
    view.Script = "script of " + name;
    // Only the view is written. Arguments after it keep their defaults and the method still runs,
    // which lets one request shape serve all fourteen routines.
    const Bytes request = Request(name, [&](Serialization::Serializer& s) { Arg(s, "view", view); });
    auto handler = std::make_shared<KeepingHandler>();
    std::unique_ptr<Core::Routine> routine =
        stub.GetRoutine(number, request.data(), static_cast<uint32_t>(request.size()), 0, handler);
    ASSERT_NE(routine, nullptr);
    EXPECT_EQ(routine->Invoke().Code(), 0u);
    ASSERT_FALSE(manager.called.empty());
    EXPECT_EQ(manager.called.back(), name);
    // A script that differs per routine shows that this request's view arrived, not one left from
    // the round before.
    EXPECT_EQ(manager.seenScript, view.Script);
    EXPECT_TRUE(PacketTesting::WellFormed(handler->packet));
    const std::vector<std::string> paths = PacketTesting::ElementPaths(handler->packet);
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[1], "XML_SERIALIZER/reply_DiskManagerEx_" + name);
  }
  // One call per number: a routine that called its method twice would pass the checks inside the
  // loop and fail here.
  EXPECT_EQ(manager.called.size(), 14u);
}

TEST(ComponentStubs, ARequestForAnotherRoutineMakesNoRoutine) {
  RecordingDiskManager manager;
  const DiskManagerExComponentStub stub(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  const Bytes request = Request("Refresh", [](Serialization::Serializer&) {});
  try {
    // Number 12 is Perform, but the request element is named for Refresh. The names are compared
    // while GetRoutine reads the request, so the throw comes before there is a routine to invoke.
    stub.GetRoutine(12, request.data(), static_cast<uint32_t>(request.size()), 0, nullptr);
    ADD_FAILURE() << "a routine was made";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x9C0002u);
  }
}

TEST(ComponentStubs, InArgumentsReachTheMethodAndInOutOnesComeBack) {
  RecordingDiskManager manager;
  const DiskManagerExComponentStub stub(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  auto handler = std::make_shared<KeepingHandler>();

  const Bytes checkpoint = Request("SetCheckpoint", [](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "description", std::u16string(u"before the move"));
  });
  stub.GetRoutine(7, checkpoint.data(), static_cast<uint32_t>(checkpoint.size()), 0, handler)->Invoke();
  EXPECT_EQ(manager.seenDescription, u"before the move");

  const Bytes reboot = Request("IsRebootRequired", [](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "mode", NEEDED_BEFORE);
  });
  stub.GetRoutine(8, reboot.data(), static_cast<uint32_t>(reboot.size()), 0, handler)->Invoke();
  EXPECT_EQ(manager.seenMode, NEEDED_BEFORE);
  // mode is both read and replied: NEEDED_BEFORE went in, and the value the method stored through
  // its reference comes back.
  EXPECT_EQ(ReplyArgument<RebootMode>(handler->packet, "IsRebootRequired", "mode"), NEEDED_AFTER);
}

TEST(ComponentStubs, SectorEditorNumbersAndItsRefusalOfShortWrites) {
  struct Case {
    uint32_t number;
    const char* name;
    // False for the routines that change sectors: run on defaults, they would act on a target the
    // host never named.
    bool runsOnAnEmptyRequest;
  };
  const Case cases[] = {
      {16, "Read", true}, {17, "Write", false}, {18, "Copy", false}, {19, "Fill", false}, {20, "Search", true},
  };
  RecordingSectoriaManager editor;
  const SectoriaManagerComponentStub stub(&editor, kSectoriaManagerComponentId, kSectoriaManagerComponentName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    editor.called.clear();
    const Bytes request = Request(kSectoriaManagerComponentName, c.name, [](Serialization::Serializer&) {});
    auto handler = std::make_shared<KeepingHandler>();
    const Common::Error result =
        stub.GetRoutine(c.number, request.data(), static_cast<uint32_t>(request.size()), 0, handler)->Invoke();
    EXPECT_EQ(editor.called.size(), c.runsOnAnEmptyRequest ? 1u : 0u);
    // A refusal has a nonzero code, and the method is not reached. The reply is sent all the same,
    // under the routine's own element name, as the path check below shows.
    EXPECT_EQ(result.Code() == 0, c.runsOnAnEmptyRequest);
    if (!c.runsOnAnEmptyRequest) { EXPECT_EQ(ReasonCode(result), 0x16F0007u); }
    const std::vector<std::string> paths = PacketTesting::ElementPaths(handler->packet);
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[1], std::string("XML_SERIALIZER/reply_SectoriaManager_") + c.name);
  }

  // A whole write request reaches the editor.
  editor.called.clear();
  const Bytes write = Request(kSectoriaManagerComponentName, "Write", [](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "object", Guid());
    Arg(s, "buf", std::vector<uint8_t>(512, 1));
    Arg(s, "start", uint64_t{8});
  });
  // With no handler the result can still be had from Invoke's return value.
  EXPECT_EQ(stub.GetRoutine(17, write.data(), static_cast<uint32_t>(write.size()), 0, nullptr)->Invoke().Code(), 0u);
  EXPECT_EQ(editor.called, std::vector<std::string>{"Write"});
}

TEST(ComponentStubs, DescriptionsAreProcessWideAndNameTheComponent) {
  RecordingDiskManager manager;
  RecordingSectoriaManager editor;
  const DiskManagerExComponentStub disks(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  const DiskManagerExComponentStub again(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  const SectoriaManagerComponentStub sectors(&editor, kSectoriaManagerComponentId, kSectoriaManagerComponentName);
  // The addresses are compared, not the contents: two stubs of one class must share a single
  // description object.
  EXPECT_EQ(&disks.GetInfo(), &again.GetInfo());
  EXPECT_EQ(&disks.GetInfo(), &disks.GetInfo());
  EXPECT_EQ(disks.GetInfo().GetComponentId(), 187u);
  EXPECT_EQ(sectors.GetInfo().GetComponentId(), 367u);
}

}  // namespace
