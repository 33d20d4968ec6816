// Dynamic disks on the local computer over generated images served by the
// device-table stand-in: each group shows its free space and volumes, a
// missing disk its missing portion, and a refresh keeps their ids.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/core/external_identifier.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/ldm_local_images.h"

namespace {

namespace PS = Fdisk::PS;

class LdmLocalComputer : public PlatformTest::LdmImagesComputerTest {
 protected:
  struct Seen {
    std::set<uint32_t> volumes, free, missing;
    std::set<std::string> volumeGuids;
    std::set<uint32_t> All() const {
      std::set<uint32_t> all = volumes;
      all.insert(free.begin(), free.end());
      all.insert(missing.begin(), missing.end());
      return all;
    }
  };
  Seen Look() {
    Seen seen;
    PS::PortionMap top;
    for (uint32_t id : local_->GetDirector().GetDriverOrder()) {
      if (const auto* ldm = dynamic_cast<const PS::LdmDriver*>(local_->GetDirector().GetDriver(id))) top = ldm->GetPortions();
    }
    for (const auto& p : top) {
      if (const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) {
        if (p.second.IsFree()) {
          seen.free.insert(p.first);
        } else {
          seen.volumes.insert(p.first);
          std::string guid = l->GetVolumeGuid().ToString();
          for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          seen.volumeGuids.insert(guid);
        }
      } else if (dynamic_cast<const PS::MissingLocation*>(&p.second.GetLocation())) {
        seen.missing.insert(p.first);
      }
    }
    return seen;
  }
  // One scenario per test: the stand-in reads its table once per test.
  // `instances`: how many groups each generated group is read as.
  void ShowsTheGroupsAndKeepsTheIds(const char* name, size_t missing, size_t instances = 1) {
    const LdmTest::Scenario s = Make(name);
    OpenLocalComputer();
    const Seen first = Look();
    std::set<std::string> guids;
    for (const auto& g : s.groups)
      for (const auto& v : g.volumes) guids.insert(v.guid);
    EXPECT_EQ(first.volumeGuids, guids);
    EXPECT_EQ(first.free.size(), s.groups.size() * instances);
    EXPECT_EQ(first.volumes.size(), guids.size() * instances);
    EXPECT_EQ(first.missing.size(), missing);
    // Every group and portion has a text of its own to be known by.
    Fdisk::ExtIdMap texts;
    ASSERT_NO_THROW(texts = Fdisk::BuildComputerExtIds(*local_, Fdisk::ExtIdAll));
    std::set<std::string> distinct;
    for (const auto& t : texts) EXPECT_TRUE(distinct.insert(t.second).second) << t.second;
    local_->GetDirector().Process(true);
    EXPECT_EQ(Look().All(), first.All());
  }
};

TEST_F(LdmLocalComputer, TwoGroupsShowTheirFreeSpaceAndVolumesAndARefreshKeepsTheIds) {
  ShowsTheGroupsAndKeepsTheIds("twogroups", 0);
}

TEST_F(LdmLocalComputer, AMissingDiskShowsAsAMissingPortionThatKeepsItsIdOverARefresh) {
  ShowsTheGroupsAndKeepsTheIds("missing", 1);
}

// A replica of another commit is a second instance of the group, each
// missing the other's disk.
TEST_F(LdmLocalComputer, AReplicaOfAnotherCommitShowsAsASecondInstanceWithTextsOfItsOwn) {
  ShowsTheGroupsAndKeepsTheIds("othercommit", 2, 2);
}

}  // namespace
