// Record and view lookups by identifier, a view's script, device sector
// arithmetic, the caller's interface version and the argument check.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <boost/make_shared.hpp>
#include <limits>
#include <string>
#include <thread>

#include "api/commands/commands.h"
#include "api/commands/macro.h"
#include "api/model/device.h"
#include "api/serialization/command_serializer.h"
#include "api/view/view.h"
#include "common/error.h"
#include "component/facade/facade_utils.h"
#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/host/request_context.h"
#include "tests/api/model/model_fixture.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using boost::make_shared;
using boost::shared_ptr;
using namespace DiskManagementEx;

// Only the first field is set, so two ids are equal exactly when their numbers are. All record
// kinds share this one number range, which lets the tests ask for a disk with a space's id.
Guid MakeId(uint8_t n) {
  Guid id;
  id.data1 = n;
  return id;
}

// Two groups; ids 1-2 are groups, 10-12 disks, 20-22 spaces. Group 2's
// first disk repeats disk 11's id to show which one wins.
Computer TwoGroups() {
  Computer computer;
  for (uint8_t g : {1, 2}) {
    auto group = make_shared<DiskGroup>();
    group->ID = MakeId(g);
    computer.Groups.push_back(group);
  }
  auto disk = [](uint8_t n, uint64_t size) {
    auto d = make_shared<Disk>();
    d->ID = MakeId(n);
    d->Size = size;
    return d;
  };
  auto space = [](uint8_t n) {
    auto s = make_shared<Space>();
    s->ID = MakeId(n);
    return s;
  };
  // The size is what tells the two disks with id 11 apart: 2 in the first group, 3 in the second.
  computer.Groups[0]->Disks = {disk(10, 1), disk(11, 2)};
  computer.Groups[1]->Disks = {disk(11, 3), disk(12, 4)};
  computer.Groups[0]->Spaces = {space(20)};
  computer.Groups[1]->Spaces = {space(21), space(22)};
  return computer;
}

TEST(FacadeRecordLookups, FirstMatchOverGroupsInOrderAndEmptyOtherwise) {
  const Computer computer = TwoGroups();
  // An assertion and not an expectation, because the next line dereferences the result. A size of
  // 2 then means that the search stopped in the first group.
  ASSERT_TRUE(FindDisk(computer, MakeId(11)));
  EXPECT_EQ(FindDisk(computer, MakeId(11))->Size, 2u);
  EXPECT_EQ(FindDisk(computer, MakeId(12))->Size, 4u);
  // Pointers are compared, so the lookup must return the computer's own record and not a copy of
  // it.
  EXPECT_EQ(FindDiskGroup(computer, MakeId(2)), computer.Groups[1]);
  EXPECT_EQ(FindSpace(computer, MakeId(22)), computer.Groups[1]->Spaces[1]);
  // An identifier of another record kind answers empty.
  EXPECT_FALSE(FindSpace(computer, MakeId(10)));
  EXPECT_FALSE(FindDisk(computer, MakeId(20)));
  EXPECT_FALSE(FindDiskGroup(computer, MakeId(10)));
  EXPECT_FALSE(FindDisk(Computer(), MakeId(10)));
}

// The second argument is a line tag that ends up on the thrown error, so a failure points at the
// caller and not at the helper. The error has a reason with the same code but no text, and the
// chain ends there.
TEST(FacadeRecordLookups, RequireNotNullNamesTheCallersSite) {
  const shared_ptr<Space> none;
  EXPECT_NO_THROW(RequireNotNull(make_shared<Space>(), 1));
  try {
    RequireNotNull(none, 0x1234);
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x950001u);
    EXPECT_EQ(e.LineTag(), 0x1234u);
    EXPECT_EQ(e.Text(), u"Invalid parameters were specified.");
    ASSERT_EQ(e.Reason().Code(), 0x950001u);
    EXPECT_EQ(e.Reason().Text(), u"");
    EXPECT_TRUE(e.Reason().Reason().Empty());
  }
}

// The view has no commands and was given no local computer, so the search for the volume must
// fail. The search's own error 0x3600CA stays below the component error as its reason.
TEST(FacadeViewLookups, AVolumeNoViewHoldsIsObjectNotFoundOverTheSearchError) {
  const shared_ptr<Zoapi::View> view(new Zoapi::View(0, Zoapi::StoredCommandList()));
  try {
    FindViewVolume(view, MakeId(5));
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x950002u);
    EXPECT_EQ(e.Text(), u"ZOAPI object cannot be found.");
    EXPECT_EQ(e.Reason().Code(), 0x3600CAu);
  }
}

// A command kind that has no text.
class Untextual : public Zoapi::ZoapiCommand<Untextual> {
 public:
  using ZoapiCommand::ZoapiCommand;
  static const char* CommandName() { return "Untextual"; }
};

// Makes a view whose chain is the given command followed by an end-of-list command, both with the
// same symbol mapping. The end command leaves no trace in the script: the test below expects
// exactly the macro of the one command.
shared_ptr<Zoapi::View> ViewOf(const Zoapi::CommandPtr& command) {
  const Zoapi::SymbolMapping mapping(make_shared<Zoapi::RandomSymbolGenerator>());
  Zoapi::StoredCommandList chain{{Fdisk::WiseObject<Fdisk::Stage>(), command, mapping}};
  chain.push_back({Fdisk::WiseObject<Fdisk::Stage>(),
                   Zoapi::CommandPtr(new Zoapi::Commands::EndOfListCommand(Fdisk::NamedVars::VarContainer())),
                   mapping});
  return shared_ptr<Zoapi::View>(new Zoapi::View(0, chain));
}

TEST(FacadeViewScript, TheScriptOfTheViewOrTheWritersErrorUnderFailedToSerialize) {
  ApiTest::DebugLinesOf<187> lines;
  const Zoapi::CommandPtr hide(new Zoapi::Commands::Hide(Fdisk::NamedVars::VarContainer()));
  // The old content shows that a successful call replaces the string and does not append to it.
  std::string script = "old";
  SerializeView(ViewOf(hide), script);
  EXPECT_EQ(script, Zoapi::Serialization::SerializeMacro(Zoapi::Commands::Macro({hide})));
  EXPECT_EQ(lines.Take(), std::vector<std::u16string>{u"Serializing view"});

  script = "old";
  try {
    // The writer fails with 0x360065 on a command that has no text. That error becomes the reason
    // of 0x950010, and the output string must still hold its former value.
    SerializeView(ViewOf(Zoapi::CommandPtr(new Untextual(Fdisk::NamedVars::VarContainer()))), script);
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x950010u);
    EXPECT_EQ(e.Text(), u"Failed to serialize View.");
    EXPECT_EQ(e.Reason().Code(), 0x360065u);
  }
  EXPECT_EQ(script, "old") << "the output is replaced only by a script";

  // An empty view pointer is reported as an invalid parameter, not as a failure to serialize.
  EXPECT_EQ(TestSupport::CodeOf([&] { SerializeView(shared_ptr<Zoapi::View>(), script); }), 0x950001u);
}

// Stands in for a device with any sector size a test wants, 0 included, as only GetSectorSize is
// replaced.
class SizedDisk : public Zoapi::MissingDisk {
 public:
  explicit SizedDisk(uint64_t sectorSize) : MissingDisk(Zoapi::Symbol(), "MBR"), sectorSize_(sectorSize) {}
  uint64_t GetSectorSize() const override { return sectorSize_; }

 private:
  uint64_t sectorSize_;
};

TEST(FacadeSectorArithmetic, DeviceSectorsToBytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t sectors;
    uint64_t sectorSize;
    uint64_t bytes;
  };
  // The product is capped and does not wrap. kMax / 512 is 2^55 - 1, and times 512 that gives 2^64
  // - 512, which still fits. One sector more would be 2^64, which wraps to 0, so kMax is expected.
  // The last case reaches kMax exactly without any overflow.
  const Case cases[] = {
      {2, 512, 1024}, {0, 4096, 0}, {kMax / 512, 512, kMax / 512 * 512}, {kMax / 512 + 1, 512, kMax}, {kMax, 1, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DeviceSectorsToBytes(c.sectors, SizedDisk(c.sectorSize)), c.bytes) << c.sectors;
  try {
    // A sector size of 0 is an error even though the product could be worked out as 0; it differs
    // from the case of 0 sectors, which is a valid 0 bytes.
    DeviceSectorsToBytes(2, SizedDisk(0));
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x950024u);
    EXPECT_EQ(e.Text(), u"Sector size = 0.");
  }
}

// Loads the context library at run time and looks up its setter by name, so that a test can
// install a request context the way the host does. A test that never calls Install runs without a
// request.
class CallerVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen((TestSupport::LibraryDir() + "/libdravenel.so").c_str(), RTLD_NOW);
    // A failed assertion ends SetUp early, but googletest still calls TearDown. That is why both
    // members start as null and TearDown checks each of them.
    ASSERT_NE(library_, nullptr) << dlerror();
    setContext_ = reinterpret_cast<DravenelSetContextFunction>(dlsym(library_, "DravenelSetCurrentContext"));
    ASSERT_NE(setContext_, nullptr);
  }
  void TearDown() override {
    // The context is cleared before the library is closed, because the setter's address is no
    // longer valid once the library has been unloaded.
    if (setContext_ != nullptr) setContext_(nullptr);
    if (library_ != nullptr) dlclose(library_);
  }
  // As the host installs it.
  void Install(Host::RequestContext& context) {
    // The conversion to the base class happens here, so the address passed on is that of the
    // OperationalContext part, whatever parameter type the setter declares.
    Core::OperationalContext* installed = &context;
    setContext_(installed);
  }

  void* library_ = nullptr;
  DravenelSetContextFunction setContext_ = nullptr;
};

TEST_F(CallerVersion, TheRequestsVersionOnItsThreadOnly) {
  Host::RequestContext request("Apply", 0x0000000300000002ull);
  Install(request);
  EXPECT_EQ(GetCallerVersion(), 0x0000000300000002ull);

  // Stays 0 if the call in the thread does not throw, which the comparison after the join would
  // then report.
  uint32_t elsewhere = 0;
  std::thread other([&] {
    // The error has to be caught inside the thread, since an exception that leaves a thread's
    // function ends the whole process.
    try {
      GetCallerVersion();
    } catch (const Common::Error& e) {
      elsewhere = e.Code();
    }
  });
  // The join also orders the memory accesses, so elsewhere can be read afterwards without a lock.
  other.join();
  EXPECT_EQ(elsewhere, 0x950001u) << "another thread runs no request";
}

// The library is loaded by the fixture, but Install is not called, so this thread has no current
// request.
TEST_F(CallerVersion, NoRequestIsInvalidParameters) {
  try {
    GetCallerVersion();
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x950001u);
    EXPECT_EQ(e.Text(), u"Invalid parameters were specified.");
    EXPECT_EQ(e.Reason().Code(), 0x950001u);
  }
}

}  // namespace
