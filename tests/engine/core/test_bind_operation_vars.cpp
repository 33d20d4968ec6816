// Binding a caller's parameter bag to the stage an operation runs on.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"
#include "engine/model/os_manager.h"
#include "engine/schemes/ps_portion.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/support/error_testing.h"

namespace {

using Fakes::FakeComputer;
using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
using StageTests::MakeTestStage;
using StageTests::TestStage;
using TestSupport::CodeOf;
namespace Vars = Fdisk::OperationVars;

std::set<std::string> Names(const VarContainer& bag) {
  std::set<std::string> names;
  for (const auto& entry : bag) names.insert(entry.first);
  return names;
}

// A layout object of its own, only for its id and handle.
struct Named {
  explicit Named(FakeComputer* computer) : object(new Fdisk::DiskImpl(computer)) {}
  ObjectHandle Handle() const { return object->GetHandle(); }
  InternalID Id() const { return object->GetId(); }
  WiseObject<Fdisk::DiskImpl> object;
};

WiseObject<Fdisk::OperatingSystemImpl> AddSystem(Fdisk::ComputerImpl& computer) {
  WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemImpl(&computer));
  computer.GetOSManagerImpl().AddOperatingSystem(system);
  return system;
}

class BindOperationVars : public ::testing::Test {
 protected:
  BindOperationVars() : stage(MakeTestStage(1)), other(new FakeComputer(stage.get(), u"elsewhere")) {
    computer = AddForeign(u"c");
    second = AddForeign(u"d");
  }

  WiseObject<FakeComputer> AddForeign(const std::u16string& name) {
    WiseObject<FakeComputer> c(new FakeComputer(stage.get(), name));
    stage->Foreign().emplace(c->GetId(), WiseObject<Fdisk::ComputerImpl>(c));
    return c;
  }

  // A fresh local computer for the stage, with nothing in its director.
  WiseObject<FakeComputer> Local() {
    WiseObject<FakeComputer> local(new FakeComputer(stage.get(), u"local"));
    stage->local = local;
    return local;
  }

  // Binds and checks that the caller's bag came back untouched.
  VarContainer Bind(const VarContainer& bag) {
    const std::set<std::string> before = Names(bag);
    VarContainer bound = Fdisk::BindOperationVars(*stage, bag);
    EXPECT_EQ(Names(bag), before);
    return bound;
  }

  WiseObject<TestStage> stage;
  WiseObject<FakeComputer> computer;
  WiseObject<FakeComputer> second;
  // A computer that is not on the stage.
  WiseObject<FakeComputer> other;
};

TEST_F(BindOperationVars, AnEmptyBagGetsOnlyTheStageId) {
  const VarContainer bound = Bind(VarContainer());
  EXPECT_EQ(Names(bound), std::set<std::string>{"StageID"});
  EXPECT_EQ(bound.Get(Vars::StageID), stage->GetId());
}

TEST_F(BindOperationVars, HandlesBecomeIds) {
  const Named disk(computer.get()), device(computer.get()), portion(computer.get()), group(computer.get());
  struct Case {
    const char* name;
    std::function<void(VarContainer&)> fill;
    std::function<void(const VarContainer&)> check;
  };
  const std::vector<Case> cases = {
      {"disk names its device",
       [&](VarContainer& bag) { bag.Set(Vars::DiskHandle, disk.Handle()); },
       [&](const VarContainer& bound) {
         EXPECT_EQ(bound.Get(Vars::DiskID), disk.Id());
         EXPECT_EQ(bound.Get(Vars::DeviceHandle), disk.Handle());
         EXPECT_EQ(bound.Get(Vars::DeviceID), disk.Id());
       }},
      {"a named device stays",
       [&](VarContainer& bag) {
         bag.Set(Vars::DiskHandle, disk.Handle());
         bag.Set(Vars::DeviceHandle, device.Handle());
       },
       [&](const VarContainer& bound) {
         EXPECT_EQ(bound.Get(Vars::DiskID), disk.Id());
         EXPECT_EQ(bound.Get(Vars::DeviceHandle), device.Handle());
         EXPECT_EQ(bound.Get(Vars::DeviceID), device.Id());
       }},
      {"empty portion handle",
       [&](VarContainer& bag) { bag.Set(Vars::PortionHandle, ObjectHandle()); },
       [&](const VarContainer& bound) { EXPECT_EQ(bound.Get(Vars::PortionID), InternalID(0)); }},
      {"portion and group",
       [&](VarContainer& bag) {
         bag.Set(Vars::PortionHandle, portion.Handle());
         bag.Set(Vars::GroupHandle, group.Handle());
       },
       [&](const VarContainer& bound) {
         EXPECT_EQ(bound.Get(Vars::PortionID), portion.Id());
         EXPECT_EQ(bound.Get(Vars::GroupID), group.Id());
         EXPECT_FALSE(bound.Has(Vars::DeviceID));
       }},
      {"lists keep their order",
       [&](VarContainer& bag) {
         bag.Set(Vars::DeviceHandleList, std::list<ObjectHandle>{group.Handle(), disk.Handle()});
         bag.Set(Vars::GroupHandleList, std::list<ObjectHandle>{portion.Handle()});
         bag.Set(Vars::OperatingSystemHandleList, std::list<ObjectHandle>{device.Handle(), ObjectHandle()});
       },
       [&](const VarContainer& bound) {
         EXPECT_EQ(bound.Get(Vars::DeviceIDList), (std::list<InternalID>{group.Id(), disk.Id()}));
         EXPECT_EQ(bound.Get(Vars::GroupIDList), std::list<InternalID>{portion.Id()});
         EXPECT_EQ(bound.Get(Vars::OperatingSystemIDList), (std::list<InternalID>{device.Id(), InternalID(0)}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarContainer bag;
    c.fill(bag);
    const VarContainer bound = Bind(bag);
    EXPECT_EQ(bound.Get(Vars::StageID), stage->GetId());
    c.check(bound);
  }
}

// A request for the disk with seven words that tell it apart.
Fdisk::LdmOpRequest2 RequestFor(const ObjectHandle& disk, uint32_t seed) {
  Fdisk::LdmOpRequest2 request;
  request.target = disk;
  for (uint32_t i = 0; i < 7; ++i) request.words[i] = seed + i;
  return request;
}

TEST_F(BindOperationVars, ReadOnlyTargetsKeepTheirValuesWhileTheRestIsBound) {
  const Named disk(computer.get()), device(computer.get());
  const Fdisk::PS::Portion scheme = Fakes::AddSchemePortion(*Local(), disk.Id());
  VarContainer bag;
  bag.Set(VarKey<InternalID>("StageID", Fdisk::NamedVars::kReadOnly), InternalID(77));
  bag.Set(VarKey<ObjectHandle>("DeviceHandle", Fdisk::NamedVars::kReadOnly), device.Handle());
  Fdisk::LdmOpRequest old;
  old.target = InternalID(5);
  old.words[6] = 9;
  ASSERT_NE(scheme.GetId(), old.target);
  bag.Set(VarKey<std::deque<Fdisk::LdmOpRequest>>("OpRequest", Fdisk::NamedVars::kReadOnly),
          std::deque<Fdisk::LdmOpRequest>{old});
  const std::deque<Fdisk::LdmOpRequest2> requests{RequestFor(disk.Handle(), 1)};
  bag.Set(Vars::OpRequest2, requests);
  bag.Set(Vars::DiskHandle, disk.Handle());

  const VarContainer bound = Bind(bag);
  EXPECT_EQ(bound.Get(Vars::StageID), InternalID(77));
  EXPECT_EQ(bound.Get(Vars::OpRequest), std::deque<Fdisk::LdmOpRequest>{old});
  EXPECT_EQ(bound.Get(Vars::OpRequest2), requests);
  EXPECT_EQ(bound.Get(Vars::DiskID), disk.Id());
  EXPECT_EQ(bound.Get(Vars::DeviceID), device.Id());
}

TEST_F(BindOperationVars, RequestsWithoutAnyAreAnEmptyList) {
  VarContainer bag;
  bag.Set(Vars::OpRequest2, std::deque<Fdisk::LdmOpRequest2>());
  const VarContainer bound = Bind(bag);
  EXPECT_TRUE(bound.Get(Vars::OpRequest).empty());
  EXPECT_TRUE(bound.Get(Vars::OpRequest2).empty());
}

TEST_F(BindOperationVars, RequestsNameTheSchemePortionOfTheirDiskInTheirOrder) {
  struct Case {
    const char* name;
    bool virtualCopy;
  };
  for (const Case& c : {Case{"local computer", false}, Case{"its virtual copy", true}}) {
    SCOPED_TRACE(c.name);
    WiseObject<FakeComputer> local = Local();
    const Named first(local.get()), second(local.get());
    // The first portion of a disk in the director's order is the disk's.
    const Fdisk::PS::Portion onFirst = Fakes::AddSchemePortion(*local, first.Id());
    const Fdisk::PS::Portion onSecond = Fakes::AddSchemePortion(*local, second.Id());
    Fakes::AddSchemePortion(*local, first.Id());
    if (c.virtualCopy) {
      // The copy owns its portions: the source may go.
      stage->local = WiseObject<Fdisk::ComputerImpl>(local->CreateVirtual(*stage).release());
      local.reset();
    }

    VarContainer bag;
    const std::deque<Fdisk::LdmOpRequest2> requests{RequestFor(second.Handle(), 10),
                                                    RequestFor(first.Handle(), 20)};
    bag.Set(Vars::OpRequest2, requests);
    const VarContainer bound = Bind(bag);

    const std::deque<Fdisk::LdmOpRequest> converted = bound.Get(Vars::OpRequest);
    ASSERT_EQ(converted.size(), 2u);
    EXPECT_EQ(converted[0].target, onSecond.GetId());
    EXPECT_EQ(converted[1].target, onFirst.GetId());
    for (size_t i = 0; i < 2; ++i)
      EXPECT_TRUE(std::equal(converted[i].words, converted[i].words + 7, requests[i].words)) << i;
    EXPECT_EQ(bound.Get(Vars::OpRequest2), requests);
  }
}

TEST_F(BindOperationVars, ARequestWithoutSchemePortionFails) {
  const Named disk(computer.get()), elsewhere(computer.get());
  struct Case {
    const char* name;
    std::function<void(Fdisk::ComputerImpl&)> fill;
    ObjectHandle target;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"no scheme portions", [](Fdisk::ComputerImpl&) {}, disk.Handle(), 0x101C09u},
      {"portions on other disks",
       [&](Fdisk::ComputerImpl& local) { Fakes::AddSchemePortion(local, elsewhere.Id()); }, disk.Handle(),
       0x101C09u},
      {"the empty handle names no disk",
       [&](Fdisk::ComputerImpl& local) { Fakes::AddSchemePortion(local, InternalID()); }, ObjectHandle(),
       0x101C09u},
      {"a portion that lies nowhere comes first",
       [&](Fdisk::ComputerImpl& local) {
         Fakes::AddPlaceholderPortion(local);
         Fakes::AddSchemePortion(local, disk.Id());
       },
       disk.Handle(), 0x100C06u},
  };

  // No local computer: nothing to look in.
  VarContainer bag;
  bag.Set(Vars::OpRequest2, std::deque<Fdisk::LdmOpRequest2>{RequestFor(disk.Handle(), 1)});
  EXPECT_EQ(CodeOf([&] { Bind(bag); }), Fdisk::Codes::kWeakPtrExpired);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fill(*Local());
    VarContainer one;
    one.Set(Vars::OpRequest2, std::deque<Fdisk::LdmOpRequest2>{RequestFor(c.target, 1)});
    const std::set<std::string> before = Names(one);
    try {
      Fdisk::BindOperationVars(*stage, one);
      ADD_FAILURE() << "no error";
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
    EXPECT_EQ(Names(one), before);
  }
}

TEST_F(BindOperationVars, TheComputerAndItsSystemsAreResolvedOnTheStage) {
  const auto system = AddSystem(*computer);
  const auto original = AddSystem(*computer);
  VarContainer bag;
  bag.Set(Vars::ComputerHandle, computer->GetHandle());
  bag.Set(Vars::OperatingSystemHandle, system->GetHandle());
  bag.Set(Vars::OriginalOnlineOperatingSystemHandle, original->GetHandle());

  const VarContainer bound = Bind(bag);
  EXPECT_EQ(bound.Get(Vars::ComputerID), computer->GetId());
  EXPECT_EQ(bound.Get(Vars::ComputerHandle), computer->GetHandle());
  EXPECT_EQ(bound.Get(Vars::OperatingSystemID), system->GetId());
  EXPECT_EQ(bound.Get(Vars::OperatingSystemHandle), system->GetHandle());
  EXPECT_EQ(bound.Get(Vars::OriginalOnlineOperatingSystemID), original->GetId());
  EXPECT_EQ(bound.Get(Vars::OriginalOnlineOperatingSystemHandle), original->GetHandle());

  // An id alone is enough: the resolution writes the handle back.
  VarContainer byId;
  byId.Set(Vars::ComputerID, second->GetId());
  EXPECT_EQ(Bind(byId).Get(Vars::ComputerHandle), second->GetHandle());
}

TEST_F(BindOperationVars, ObjectsThatAreNotOnTheStageFail) {
  const auto foreignSystem = AddSystem(*second);
  struct Case {
    const char* name;
    std::function<void(VarContainer&)> fill;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"computer elsewhere", [&](VarContainer& b) { b.Set(Vars::ComputerHandle, other->GetHandle()); },
       Fdisk::Codes::kComputerNotFound},
      {"computer by an unknown id", [&](VarContainer& b) { b.Set(Vars::ComputerID, InternalID(0)); },
       Fdisk::Codes::kComputerNotFound},
      {"system of another computer",
       [&](VarContainer& b) {
         b.Set(Vars::ComputerHandle, computer->GetHandle());
         b.Set(Vars::OperatingSystemHandle, foreignSystem->GetHandle());
       },
       0x101C0Fu},
      {"original system of another computer",
       [&](VarContainer& b) {
         b.Set(Vars::ComputerHandle, computer->GetHandle());
         b.Set(Vars::OriginalOnlineOperatingSystemHandle, foreignSystem->GetHandle());
       },
       0x101C0Fu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarContainer bag;
    c.fill(bag);
    const std::set<std::string> before = Names(bag);
    try {
      Fdisk::BindOperationVars(*stage, bag);
      ADD_FAILURE() << "no error";
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
    EXPECT_EQ(Names(bag), before);
  }
}

TEST_F(BindOperationVars, VariablesOfAnotherTypeFail) {
  const std::vector<std::string> names = {"ComputerHandle", "DiskHandle",       "DeviceHandle",
                                          "PortionHandle",  "GroupHandle",      "OperatingSystemHandleList",
                                          "DeviceHandleList", "GroupHandleList", "OpRequest2",
                                          "Source"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    VarContainer bag;
    bag.Set(VarKey<int>(name), 3);
    try {
      Fdisk::BindOperationVars(*stage, bag);
      ADD_FAILURE() << "no error";
    } catch (const Fdisk::NamedVars::Error& error) {
      EXPECT_EQ(error.Code(), Fdisk::NamedVars::Codes::kBadCast);
    }
  }
}

TEST_F(BindOperationVars, OnlyABagNamingAComputerTouchesTheSelfReference) {
  // Not held by a strong pointer: its self reference is empty.
  TestStage loose(1);
  const Named portion(computer.get());
  VarContainer plain;
  plain.Set(Vars::PortionHandle, portion.Handle());
  EXPECT_EQ(Fdisk::BindOperationVars(loose, plain).Get(Vars::PortionID), portion.Id());

  VarContainer named;
  named.Set(Vars::ComputerHandle, computer->GetHandle());
  EXPECT_THROW(Fdisk::BindOperationVars(loose, named), Fdisk::BadWeakPtr);
}

TEST_F(BindOperationVars, ASourceOnTheSameComputerInheritsComputerAndSystem) {
  const auto system = AddSystem(*computer);
  const auto original = AddSystem(*computer);
  const auto stale = AddSystem(*computer);
  VarContainer source;
  source.Set(Vars::OriginalOnlineOperatingSystemHandle, stale->GetHandle());
  VarContainer bag;
  bag.Set(Vars::ComputerHandle, computer->GetHandle());
  bag.Set(Vars::OperatingSystemHandle, system->GetHandle());
  bag.Set(Vars::OriginalOnlineOperatingSystemHandle, original->GetHandle());
  bag.Set(Vars::Source, source);

  const VarContainer bound = Bind(bag);
  const VarContainer inner = bound.Get(Vars::Source);
  EXPECT_EQ(inner.Get(Vars::StageID), stage->GetId());
  EXPECT_EQ(inner.Get(Vars::ComputerID), computer->GetId());
  EXPECT_EQ(inner.Get(Vars::OperatingSystemID), system->GetId());
  // The outer original system replaces the source's own.
  EXPECT_EQ(inner.Get(Vars::OriginalOnlineOperatingSystemID), original->GetId());
  // The caller's nested bag is not changed either.
  EXPECT_EQ(Names(bag.Get(Vars::Source)), std::set<std::string>{"OriginalOnlineOperatingSystemHandle"});
}

TEST_F(BindOperationVars, ASourceOnAnotherComputerKeepsItsOwnSystem) {
  const auto system = AddSystem(*computer);
  const auto own = AddSystem(*second);
  struct Case {
    const char* name;
    bool withOwnSystem;
  };
  for (const Case& c : {Case{"no system of its own", false}, Case{"its own system", true}}) {
    SCOPED_TRACE(c.name);
    VarContainer source;
    source.Set(Vars::ComputerHandle, second->GetHandle());
    if (c.withOwnSystem) source.Set(Vars::OperatingSystemHandle, own->GetHandle());
    VarContainer bag;
    bag.Set(Vars::ComputerHandle, computer->GetHandle());
    bag.Set(Vars::OperatingSystemHandle, system->GetHandle());
    bag.Set(Vars::Source, source);

    const VarContainer inner = Bind(bag).Get(Vars::Source);
    EXPECT_EQ(inner.Get(Vars::ComputerID), second->GetId());
    EXPECT_EQ(inner.Has(Vars::OperatingSystemID), c.withOwnSystem);
    if (c.withOwnSystem) {
      EXPECT_EQ(inner.Get(Vars::OperatingSystemID), own->GetId());
    }
  }
}

TEST_F(BindOperationVars, ASourceWithOnlyItsOwnSystemStillGetsTheOperationsComputer) {
  const auto own = AddSystem(*computer);
  const auto outer = AddSystem(*computer);
  VarContainer source;
  source.Set(Vars::OperatingSystemHandle, own->GetHandle());
  VarContainer bag;
  bag.Set(Vars::ComputerHandle, computer->GetHandle());
  bag.Set(Vars::OperatingSystemHandle, outer->GetHandle());
  bag.Set(Vars::Source, source);

  const VarContainer inner = Bind(bag).Get(Vars::Source);
  EXPECT_EQ(inner.Get(Vars::ComputerHandle), computer->GetHandle());
  EXPECT_EQ(inner.Get(Vars::OperatingSystemID), own->GetId());
}

TEST_F(BindOperationVars, NestedSourcesAreBoundAtEveryLevel) {
  const Named portion(computer.get());
  VarContainer innermost;
  innermost.Set(Vars::PortionHandle, portion.Handle());
  VarContainer middle;
  middle.Set(Vars::Source, innermost);
  VarContainer bag;
  bag.Set(Vars::ComputerHandle, computer->GetHandle());
  bag.Set(Vars::Source, middle);

  const VarContainer bound = Bind(bag);
  const VarContainer first = bound.Get(Vars::Source);
  const VarContainer deepest = first.Get(Vars::Source);
  EXPECT_EQ(first.Get(Vars::StageID), stage->GetId());
  EXPECT_EQ(deepest.Get(Vars::StageID), stage->GetId());
  EXPECT_EQ(first.Get(Vars::ComputerID), computer->GetId());
  EXPECT_EQ(deepest.Get(Vars::ComputerID), computer->GetId());
  EXPECT_EQ(deepest.Get(Vars::PortionID), portion.Id());
}

TEST_F(BindOperationVars, ASourceOnAComputerElsewhereFailsTheBinding) {
  VarContainer source;
  source.Set(Vars::ComputerHandle, other->GetHandle());
  VarContainer bag;
  bag.Set(Vars::Source, source);
  EXPECT_EQ(CodeOf([&] { Fdisk::BindOperationVars(*stage, bag); }), Fdisk::Codes::kComputerNotFound);
}

TEST(CopyVarIfAbsent, CopiesOnlyIntoAnAbsentName) {
  const VarKey<int> key("Value");
  VarContainer source;
  source.Set(key, 1);
  VarContainer empty;
  Fdisk::NamedVars::CopyVarIfAbsent(empty, source, key);
  EXPECT_EQ(empty.Get(key), 1);

  // A present variable stays, whatever its type.
  VarContainer present;
  present.Set(VarKey<std::string>("Value"), std::string("kept"));
  Fdisk::NamedVars::CopyVarIfAbsent(present, source, key);
  EXPECT_EQ(present.Get(VarKey<std::string>("Value")), "kept");

  // Absent in both: still absent.
  VarContainer neither;
  Fdisk::NamedVars::CopyVarIfAbsent(neither, VarContainer(), key);
  EXPECT_FALSE(neither.Has(key));
}

}  // namespace
