// The lookup of many portions at once answers for each id what the lookup of
// that id alone answers, on the computer asked: a group's clone points at
// the copy's own portions.
#include <map>

#include <gtest/gtest.h>

#include "engine/model/computer_virtual.h"
#include "engine/model/portion_group.h"
#include "tests/engine/model/directed_computer.h"

namespace ComputerTests {
namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;

class GroupMemberLookups : public DirectedFixture {
 protected:
  void SetUp() override {
    AddMbrImage("a", "label: dos\n2048,8192,83\n10240,4096,7\n");
    AddGptImage("b", {"-n", "1:2048:4095", "-n", "2:8192:12287"});
    ReadLayout();
  }
};

TEST_F(GroupMemberLookups, ManyIdsAnswerAsEachAloneOnTheComputerAsked) {
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));
  const Fdisk::ComputerImpl::PortionIdMap all = computer->GetPortions();
  ASSERT_GE(all.size(), 4u);
  // Ids the tables lack, before, among and after the listed ones.
  const InternalID absent[] = {InternalID(0), InternalID(all.begin()->first.GetNumber() + 100000),
                               InternalID(0x7FFFFFF0)};
  struct Case {
    const char* name;
    Fdisk::ComputerImpl::PortionIdMap ids;
  };
  Fdisk::ComputerImpl::PortionIdMap everyOther;
  bool take = true;
  for (const auto& entry : all) {
    if (take) everyOther.insert(entry);
    take = !take;
  }
  Fdisk::ComputerImpl::PortionIdMap withAbsent = all;
  // Each held by the caller as a portion the tables have: the answer is the
  // table's, not the caller's.
  for (const InternalID id : absent) withAbsent.emplace(id, all.begin()->second);
  const Case cases[] = {
      {"every portion", all},
      {"every other portion", everyOther},
      {"with ids no table lists", withAbsent},
      {"none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fdisk::ComputerImpl* const computers[] = {computer.get(), copy.get()};
    for (const Fdisk::ComputerImpl* asked : computers) {
      const Fdisk::ComputerImpl::PortionIdMap found = asked->FindPortionsById(c.ids);
      ASSERT_EQ(found.size(), c.ids.size());
      auto id = c.ids.begin();
      for (const auto& entry : found) {
        EXPECT_EQ(entry.first, id->first);
        EXPECT_EQ(entry.second.Lock().get(), asked->FindPortionById(entry.first).Lock().get());
        ++id;
      }
    }
  }
  // The copy's answers are its own objects, not the source's.
  for (const auto& entry : copy->FindPortionsById(all)) {
    const WiseObject<Fdisk::PortionImpl> mine = entry.second.Lock();
    ASSERT_TRUE(mine);
    EXPECT_NE(mine.get(), all.at(entry.first).Lock().get());
  }
}

TEST_F(GroupMemberLookups, AClonedGroupHoldsTheCopysPortions) {
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));
  ASSERT_FALSE(copy->GetPortionGroups().empty());
  for (const auto& entry : copy->GetPortionGroups()) {
    const WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
    ASSERT_TRUE(group);
    for (const auto& member : group->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> held = member.second.Lock();
      EXPECT_TRUE(held);
      EXPECT_EQ(held.get(), copy->FindPortionById(member.first).Lock().get());
    }
  }
}

}  // namespace
}  // namespace ComputerTests
