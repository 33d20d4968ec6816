// The scheme driver's base: what a copy keeps, the weak references it hands
// out, the answers of the operations a driver need not offer, and the
// detector of table drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <random>

#include "engine/core/base/error.h"
#include "engine/model/disk.h"
#include "engine/schemes/ps_driver_kinds.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_ps_drivers.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;

class ListingDriver : public Fakes::StubPsDriver {
 public:
  ListingDriver() = default;
  ListingDriver(const ListingDriver& other) : IdObject(other), PropertyObjectImpl(other), StubPsDriver(other) {}
  void List(const WiseObject<Fdisk::DiskImpl>& disk) { WeakObjects().push_back(WeakObject<Fdisk::DiskImpl>(disk)); }
};

TEST(SchemeDriver, ACopyKeepsTheComputerButNotTheListOfObjects) {
  const WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  ListingDriver driver;
  driver.SetComputer(computer->GetWeakSelf());
  WiseObject<Fdisk::DiskImpl> disk(new Fdisk::DiskImpl());
  driver.List(disk);
  driver.List(disk);

  const ListingDriver copy(driver);
  EXPECT_TRUE(copy.GetWeakObjects().empty());
  EXPECT_EQ(copy.GetComputer().Lock().get(), computer.get());
  EXPECT_EQ(copy.GetId(), driver.GetId());

  // Gone objects stay in the list as null references.
  disk.reset();
  const PS::Driver::WeakObjectList listed = driver.GetWeakObjects();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& entry : listed) EXPECT_FALSE(entry.Lock());
}

TEST(SchemeDriver, TheComputerReferenceIsNullOnceTheComputerIsGone) {
  ListingDriver driver;
  {
    const WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
    driver.SetComputer(computer->GetWeakSelf());
    EXPECT_TRUE(driver.GetComputer().Lock());
  }
  EXPECT_FALSE(driver.GetComputer().Lock());
}

TEST(SchemeDriver, TheOperationsADriverNeedNotOfferAnswerNotImplemented) {
  class Bare : public PS::Driver {
   public:
    std::unique_ptr<PS::Driver> Clone() const override { return nullptr; }
    void Accept(PS::DriverVisitor&) override {}
    void Accept(PS::DriverVisitor&) const override {}
    const PS::PortionMap& ProcessDisks(const PS::PortionMap& raw, const PS::PortionMap&, bool) override { return raw; }
    Common::Error CreateScheme(PS::DirectorImpl&, const PS::PortionMap&, const PS::PortionMap&, const PS::PortionMap&,
                               Fdisk::NamedVars::VarContainer&) override { return {}; }
    Common::Error RemoveScheme(PS::DirectorImpl&, const PS::PortionMap&, const PS::PortionMap&, const PS::PortionMap&,
                               Fdisk::NamedVars::VarContainer&) override { return {}; }
    PS::PortionResult Create(Fdisk::NamedVars::VarContainer&) override { return {{}, PS::Portion(1)}; }
    PS::DeleteResult Delete(Fdisk::NamedVars::VarContainer&) override { return {}; }
    Common::Error Change(PS::DirectorImpl&, Fdisk::NamedVars::VarContainer&) override { return {}; }
    Common::Error ConvertPortion(PS::DirectorImpl&, Fdisk::NamedVars::VarContainer&) override { return {}; }
    Common::Error Store() override { return {}; }
  } bare;
  EXPECT_EQ(TestSupport::CodeOf([&] { bare.GetPortions(); }), Fdisk::Codes::kNotImplemented);
  EXPECT_EQ(TestSupport::CodeOf([&] { bare.IsAvailable(); }), Fdisk::Codes::kNotImplemented);
  EXPECT_EQ(bare.Reset().Code(), Fdisk::Codes::kNotImplemented);
  EXPECT_EQ(bare.GetSchemeRecord(), nullptr);
  EXPECT_FALSE(bare.IsModified());
  EXPECT_FALSE(bare.IsRebootRequired());
  EXPECT_TRUE(bare.GetDiskIdentifiers({1, 2}).empty());
  EXPECT_TRUE(bare.RenewDiskIdentifiers({1}).Empty());
  EXPECT_TRUE(bare.SetDiskIdentifier(Fdisk::InternalID(1), "7").Empty());
  EXPECT_TRUE(bare.MapPortions({}, {}).empty());
}

TEST(SchemeDriver, TheTableDetectorFindsExactlyTheTableDrivers) {
  auto family = std::make_shared<Fakes::FakePsFamily>();
  const PS::DriversFactory::DriverMakers makers = Fakes::FakePsMakers(family);
  struct Case {
    uint32_t kind;
    bool table;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}, Case{4, true}, Case{8, true}, Case{16, false}, Case{32, false}}) {
    const std::unique_ptr<PS::Driver> driver = makers.at(c.kind)(0);
    PS::DriverDetector<PS::PlainDriver> detector;
    driver->Accept(detector);
    EXPECT_EQ(detector.found != nullptr, c.table) << c.kind;
    if (c.table) {
      EXPECT_EQ(static_cast<PS::Driver*>(detector.found), driver.get());
    }
    PS::DriverDetector<const PS::PlainDriver> constDetector;
    static_cast<const PS::Driver&>(*driver).Accept(constDetector);
    EXPECT_EQ(constDetector.found != nullptr, c.table) << c.kind;
  }
}

// The asked disks answer as a walk of the list would, duplicates and the
// empty list (every disk) included.
TEST(AskedDisks, AnswersAsAWalkOfTheList) {
  std::mt19937 random(20240611);
  for (uint32_t round = 0; round < 200; ++round) {
    std::list<uint32_t> disks;
    const uint32_t length = random() % 12;
    for (uint32_t i = 0; i < length; ++i) disks.push_back(random() % 16);
    const PS::Driver::AskedDisks asked(disks);
    for (uint32_t disk = 0; disk < 20; ++disk)
      EXPECT_EQ(asked.Has(disk), disks.empty() || std::find(disks.begin(), disks.end(), disk) != disks.end())
          << "round " << round << " disk " << disk;
  }
}

}  // namespace
