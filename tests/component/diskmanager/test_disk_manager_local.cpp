// The local disk manager as a host component: what it answers, the event it
// posts, its browsing provider's registration, the commit's answers to the
// engine's questions and the power-off a commit may ask for.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "component/diskmanager/commit_progress.h"
#include "api/view/executor.h"
#include "component/diskmanager/disk_manager_local.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "hostlibs/dravenel/component_host.h"
#include "resizer/framework/processor_factory.h"

namespace {

using DiskManagementEx::DiskManagerLocal;
using FileManagement::VfsProviderRegistry;

// Derives from both interfaces because a service is handed out as a DynamicCaster, and the manager
// then has to get the EventManager out of it through Cast.
class RecordingEvents : public EventManagement::EventManager, public Common::DynamicCaster {
 public:
  Common::Error Post(const std::shared_ptr<EventManagement::Event>& event) override {
    // Stores a copy of the event, not the shared pointer, so the tests compare each event as it
    // was at the moment of posting.
    posted.push_back(*event);
    return Common::Error();
  }
  void* Cast(const char* name) const override {
    // A null name becomes an empty string first, because building a std::string from null is
    // undefined behaviour.
    const std::string asked = name ? name : "";
    // Interfaces are asked for by the mangled name of their pointer type; 15 and 12 are the
    // lengths of "EventManagement" and "EventManager". The cast to that base before the conversion
    // to void* matters, since the caller turns the bare address straight back into an EventManager
    // pointer.
    if (asked == "PN15EventManagement12EventManagerE")
      return static_cast<EventManagement::EventManager*>(const_cast<RecordingEvents*>(this));
    return nullptr;
  }
  std::vector<EventManagement::Event> posted;
};

// Answers service 132 with whatever it was given.
class Services : public Core::ServiceProvider {
 public:
  explicit Services(Common::DynamicCaster* events) : events_(events) {}
  Common::DynamicCaster* GetService(uint32_t id) override {
    // The id is noted before the answer is chosen, so refused requests are recorded too.
    asked.push_back(id);
    return id == 132 ? events_ : nullptr;
  }
  std::vector<uint32_t> asked;

 private:
  Common::DynamicCaster* events_;
};

// Stands for a service that exists but does not offer the interface: the lookup gives a non-null
// pointer and only the cast that follows gives null.
class CastsToNothing : public Common::DynamicCaster {
 public:
  void* Cast(const char*) const override { return nullptr; }
};

TEST(DiskManagerLocal, AnswersAsTheDiskManagerComponent) {
  DiskManagerLocal manager;
  EXPECT_EQ(manager.GetId(), 187u);
  EXPECT_EQ(manager.GetDescription(), "Disk manager local, zo_api 2");
  EXPECT_EQ(manager.GetMajorVersion(), 5u);
  EXPECT_EQ(manager.GetMinorVersion(), 1u);
  EXPECT_NE(manager.Cast("PN6Common13DynamicCasterE"), nullptr);

  DiskManagementEx::View view;
  // Restore options are refused with an error while a checkpoint is accepted silently, even for a
  // default view that no manager handed out.
  EXPECT_EQ(manager.SetRestoreOptions(view, DiskManagementEx::RestoreOptions()).Code(), 0x950031u);
  EXPECT_TRUE(manager.SetCheckpoint(view, u"anything").Empty());
}

TEST(DiskManagerLocal, LendsTheHostsArchivesToTheArchiveCommands) {
  DiskManagerLocal manager;
  // Cast returns void*, so this static_cast is only valid when the address is that of the
  // ArchiveAccess part of the object. Asking by InterfaceName of the same type keeps the two in
  // step.
  auto* access = static_cast<ComponentManagement::ArchiveAccess*>(
      manager.Cast(Common::DynamicCasterImpl::InterfaceName<ComponentManagement::ArchiveAccess>()));
  ASSERT_NE(access, nullptr);
  Fakes::FakeBackupImageReader first({0x11}), second({0x22});
  const boost::shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  // The executor keeps the bare address of a local reader, so the loan under 7 has to be taken
  // back before the readers go out of scope. Loans are kept by number: 8 finds nothing while 7 is
  // lent.
  ASSERT_EQ(access->LendArchiveReader(7, &first).Code(), 0u);
  EXPECT_EQ(executor->FindArchiveReader(7), &first);
  EXPECT_EQ(executor->FindArchiveReader(8), nullptr);
  // A second loan replaces the first; null takes it back.
  ASSERT_EQ(access->LendArchiveReader(7, &second).Code(), 0u);
  EXPECT_EQ(executor->FindArchiveReader(7), &second);
  ASSERT_EQ(access->LendArchiveReader(7, nullptr).Code(), 0u);
  EXPECT_EQ(executor->FindArchiveReader(7), nullptr);
  // Taking back a builder that was never lent is no error.
  ASSERT_EQ(access->LendArchiveBuilder(7, nullptr).Code(), 0u);
  EXPECT_EQ(executor->FindArchiveBuilder(7), nullptr);
  // Commands are queued only on a view handed out: text that names none
  // queues nothing.
  std::string queued = "unchanged";
  // The marker text in the output string shows that a refused call leaves it alone and does not
  // clear it.
  EXPECT_EQ(access->QueueArchiveCommands("not a view", "CreateArchive\r\n{\r\n}\r\n", queued).Code(), 0x950001u);
  EXPECT_EQ(queued, "unchanged");
}

TEST(DiskManagerLocal, NeitherChecksNorDefragmentsAFileSystem) {
  DiskManagerLocal manager;
  DiskManagementEx::View view;
  struct Case {
    bool withContext;
    uint32_t reason;
  };
  // The outer code depends only on the operation, 0x950044 for a check and 0x950045 for a
  // defragmentation. The reason tells the cases apart: 0x950001 for a null context, 0x950031 for
  // one that is present.
  for (const Case& c : {Case{false, 0x950001}, Case{true, 0x950031}}) {
    SCOPED_TRACE(c.withContext ? "a context" : "no context");
    boost::shared_ptr<DiskManagementEx::CheckFileSystemContext> check;
    boost::shared_ptr<DiskManagementEx::DefragFileSystemContext> defrag;
    if (c.withContext) {
      check.reset(new DiskManagementEx::CheckFileSystemContext);
      check->CheckFSMode = 3;
      defrag.reset(new DiskManagementEx::DefragFileSystemContext);
    }
    const Common::Error checked = manager.CheckFileSystem(view, check);
    EXPECT_EQ(checked.Code(), 0x950044u);
    EXPECT_EQ(checked.Text(), u"Failed to check the file system.");
    EXPECT_EQ(checked.Reason().Code(), c.reason);
    const Common::Error defragmented = manager.DefragFileSystem(view, defrag);
    EXPECT_EQ(defragmented.Code(), 0x950045u);
    EXPECT_EQ(defragmented.Reason().Code(), c.reason);
  }
}

TEST(DiskManagerLocal, EachObjectPutsBackTheBrowsingProviderItReplaced) {
  // A registry of its own keeps the counting of registrations apart from whatever the process-wide
  // one already holds.
  VfsProviderRegistry registry;
  // The order the objects go in: last made first, and first made first.
  for (const bool lastFirst : {true, false}) {
    SCOPED_TRACE(lastFirst ? "last made goes first" : "first made goes first");
    // Both managers register under the same address, so the second displaces the first one's
    // provider; the pointers let the test destroy them in either order.
    std::unique_ptr<DiskManagerLocal> first(new DiskManagerLocal(DiskManagementEx::CreateViewFromScript, registry));
    EXPECT_TRUE(registry.Has(u"avfs:/dmx"));
    std::unique_ptr<DiskManagerLocal> second(new DiskManagerLocal(DiskManagementEx::CreateViewFromScript, registry));
    EXPECT_TRUE(registry.Has(u"avfs:/dmx"));
    if (lastFirst) {
      second.reset();
      EXPECT_TRUE(registry.Has(u"avfs:/dmx")) << "the first one's provider is back";
      first.reset();
    } else {
      first.reset();
      EXPECT_TRUE(registry.Has(u"avfs:/dmx")) << "the second one's stays";
      second.reset();
      // What is left reaches no disk manager: opening it fails, it does not crash.
      if (registry.Has(u"avfs:/dmx")) {
        // Either outcome of the open is accepted, a thrown Common::Error included. Registering
        // null afterwards clears the entry, so the next pass does not inherit it.
        std::unique_ptr<FileManagement::VFS> vfs;
        try {
          vfs = FileManagement::CreateVfsForUri(registry, u"avfs:/dmx?viewID=" + std::u16string(38, u'0'));
        } catch (const Common::Error&) {
        }
        (void)registry.Register(u"avfs:/dmx", nullptr, 0);
      }
    }
    EXPECT_FALSE(registry.Has(u"avfs:/dmx"));
  }

  // The process-wide registry is the default one.
  const bool before = VfsProviderRegistry::Instance().Has(u"avfs:/dmx");
  {
    DiskManagerLocal manager;
    EXPECT_TRUE(VfsProviderRegistry::Instance().Has(u"avfs:/dmx"));
  }
  EXPECT_EQ(VfsProviderRegistry::Instance().Has(u"avfs:/dmx"), before);
}

TEST(DiskManagerLocal, FindsTheEventManagerOnlyWhereTheHostOffersOne) {
  RecordingEvents events;
  CastsToNothing stranger;
  struct Case {
    const char* what;
    bool withProvider;
    Common::DynamicCaster* service;
    bool found;
  };
  // Each row gets one step further than the one before: no provider, a provider without the
  // service, a service whose cast gives null, and one whose cast succeeds.
  const Case cases[] = {
      {"no provider", false, nullptr, false},
      {"no service 132", true, nullptr, false},
      {"a service that is no event manager", true, &stranger, false},
      {"the event manager", true, &events, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskManagerLocal manager;
    Services services(c.service);
    manager.Initialize(c.withProvider ? &services : nullptr);
    EXPECT_EQ(manager.GetEventManager() != nullptr, c.found);
    if (c.withProvider) {
      // Exactly one request is expected, for 132, even when the answer is null; a retry or a
      // lookup of another service would lengthen the list.
      EXPECT_EQ(services.asked, std::vector<uint32_t>{132});
    }
    EXPECT_TRUE(resizer::HasProcessor(0)) << "the processors are registered whatever the host offers";
    // The recorder is shared by all rows, so it is emptied here to count only what this row's
    // OnRefresh posts. Without an event manager OnRefresh must simply do nothing.
    events.posted.clear();
    manager.OnRefresh();
    EXPECT_EQ(events.posted.size(), c.found ? 1u : 0u);
  }
}

TEST(DiskManagerLocal, PostsAFreshEventPerRefreshUntilReleased) {
  RecordingEvents events;
  Services services(&events);
  DiskManagerLocal manager;
  manager.Initialize(&services);
  manager.OnRefresh();
  manager.OnRefresh();
  // Has to be an ASSERT, because elements 0 and 1 are read by index below.
  ASSERT_EQ(events.posted.size(), 2u);
  for (const EventManagement::Event& event : events.posted) {
    EXPECT_EQ(event.First, 1u);
    EXPECT_EQ(event.Second, 12u);
    for (uint32_t word : event.Words) EXPECT_EQ(word, 0u);
    EXPECT_TRUE(event.Text.empty());
    EXPECT_TRUE(event.Data.empty());
    EXPECT_TRUE(event.Values.empty());
    // The version sits in the top four bits of the 16-bit third field: 0x4A3C >> 12 gives 4.
    EXPECT_EQ(event.Id.data3 >> 12, 4u) << "a random version-4 identifier";
  }
  EXPECT_FALSE(events.posted[0].Id == events.posted[1].Id);

  // Release drops the event manager, so the third refresh posts nothing and the count stays at 2.
  manager.Release();
  EXPECT_EQ(manager.GetEventManager(), nullptr);
  manager.OnRefresh();
  EXPECT_EQ(events.posted.size(), 2u);
}

TEST(CommitProgressObserver, AnswersLockAndTransferQuestionsWithoutTheHost) {
  DiskManagementEx::CommitProgressObserver observer(nullptr);
  struct Case {
    uint32_t attempts;
    uint32_t answer;
  };
  // The answer is preset to 7 so that "left alone" can be told from "set to 0". Through attempt 9
  // the observer leaves the 7 in place; from attempt 10 on it writes 0.
  for (const Case& c : {Case{1, 7}, Case{9, 7}, Case{10, 0}, Case{25, 0}}) {
    uint32_t answer = 7;
    observer.OnVolumeLockError(Zoapi::VolumeLockErrorRequest{7, nullptr, c.attempts, &answer});
    EXPECT_EQ(answer, c.answer) << "attempt " << c.attempts;
  }
  // Again a non-zero preset: the device lock question leaves its 5 untouched, while both I/O
  // questions are answered by writing 0 through the pointer in the request.
  uint32_t device = 5, volumeIO = 5, deviceIO = 5;
  observer.OnDeviceLockError(Zoapi::DeviceLockErrorRequest{5, nullptr, &device});
  observer.OnVolumeIOError(Zoapi::IOErrorRequest{5, nullptr, &volumeIO});
  observer.OnDeviceIOError(Zoapi::IOErrorRequest{5, nullptr, &deviceIO});
  EXPECT_EQ(device, 5u);
  EXPECT_EQ(volumeIO, 0u);
  EXPECT_EQ(deviceIO, 0u);
}

}  // namespace
