#pragma once
// A director over the recording fake drivers, for the director's tests: no
// computer, so the fake raw driver's scripted disks are the raw layer.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/schemes/ps_director.h"
#include "tests/fakes/fake_ps_drivers.h"

namespace SchemeTests {

using Fakes::FakePsFamily;
using Fdisk::InternalID;
namespace PS = Fdisk::PS;

inline const Fdisk::NamedVars::VarKey<InternalID> kStageID("StageID");
inline const Fdisk::NamedVars::VarKey<InternalID> kComputerID("ComputerID");
inline const Fdisk::NamedVars::VarKey<PS::Type> kPSType("PSType");

constexpr uint32_t kRealMask = 0x805F;
constexpr uint32_t kArchiveMask = 0x807F;

struct Bench {
  explicit Bench(uint32_t mask = kRealMask) : family(std::make_shared<FakePsFamily>()) {
    (void)properties.Set(kStageID, InternalID(70));
    (void)properties.Set(kComputerID, InternalID(80));
    director = PS::MakeDirector(nullptr, properties, 0, mask, Fakes::FakePsMakers(family));
  }

  // The label of each driver in the director's order ("raw" first).
  std::vector<std::string> Order() const {
    std::vector<std::string> labels;
    for (uint32_t id : director->GetDriverOrder()) labels.push_back(Label(*director->GetDriver(id)));
    return labels;
  }
  static std::string Label(const PS::Driver& driver) {
    if (const auto* d = dynamic_cast<const Fakes::FakePsSchemeDriver<PS::MbrDriver>*>(&driver)) return d->Label();
    if (const auto* d = dynamic_cast<const Fakes::FakePsSchemeDriver<PS::GptDriver>*>(&driver)) return d->Label();
    if (const auto* d = dynamic_cast<const Fakes::FakePsSchemeDriver<PS::AppleDriver>*>(&driver)) return d->Label();
    if (const auto* d = dynamic_cast<const Fakes::FakePsSchemeDriver<PS::LdmDriver>*>(&driver)) return d->Label();
    if (const auto* d = dynamic_cast<const Fakes::FakePsSchemeDriver<PS::MDDriver>*>(&driver)) return d->Label();
    if (driver.GetType() == PS::Type::kRaw) return "raw";
    return "?";
  }
  // The driver of that label, or null.
  PS::Driver* Driver(const std::string& label) const {
    for (const auto& entry : director->GetFactory().GetDrivers()) {
      if (Label(*entry.second) == label) return entry.second;
    }
    return nullptr;
  }
  // The id of the portion of that tag in the layers; 0 when none holds it.
  uint32_t Id(const std::string& tag) const {
    for (const auto& layer : director->GetLayers()) {
      for (const auto& entry : layer.second) {
        if (Fakes::FakePsTagOf(entry.second) == tag) return entry.first;
      }
    }
    return 0;
  }
  // The tags of the top layer.
  std::string Top() const { return Fakes::FakePsTags(*director->GetTopLayer()); }
  // The driver operations of the journal, in order (the raw driver's runs
  // left out).
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& event : family->journal) {
      if (event.compare(0, 4, "raw.") != 0) calls.push_back(event);
    }
    return calls;
  }
  Fdisk::NamedVars::VarContainer Naming(const std::string& tag) const {
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(Id(tag)));
    return bag;
  }
  Fdisk::NamedVars::VarContainer Handle(const std::string& tag) const {
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Fdisk::OperationVars::PortionHandle, Fdisk::Registry::ToObjectHandle(InternalID(Id(tag))));
    return bag;
  }

  std::shared_ptr<FakePsFamily> family;
  Fdisk::NamedVars::VarContainer properties;
  std::unique_ptr<PS::DirectorImpl> director;
};

}  // namespace SchemeTests
