#pragma once
// A view over hand-built computers that applies commands much as the view
// will once it runs commands itself:
// a clone of the command runs on a test stage whose operation answers a new
// handle, the run gives it a symbol that becomes the command's result
// symbol, the view keeps the command, and a refresh swaps in the group the
// command named with a new volume of that symbol, so lookups by symbol find
// it.
#include <boost/shared_ptr.hpp>
#include <list>
#include <vector>

#include "api/commandbase/command_base.h"
#include "api/commands/command_data_holder.h"
#include "api/model/computer.h"
#include "api/model/disk_group.h"
#include "api/model/interaction_hooks.h"
#include "api/view/view.h"
#include "tests/fakes/fake_computer_list_view.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/id_object.h"
#include "engine/core/parameter_keys.h"
#include "tests/engine/core/stage_test_support.h"

namespace Fakes {

class FakeView : public ComputerListView {
 public:
  FakeView() { stage->fakeOperations = &script; }

  using Zoapi::View::ApplyCommand;
  Zoapi::CommandPtr ApplyCommand(const Zoapi::CommandPtr& command, bool volatile* cancelFlag,
                                 Zoapi::CommandObserver& observer) override {
    KnowEverySymbol();
    const Fdisk::ObjectHandle made = NewHandle();
    script.result = made;
    script.newHandles = {made};
    const Zoapi::CommandPtr run = command->Clone();
    run->Execute(Zoapi::DefaultCommandExecutionDataProvider::Create(Fdisk::WiseObject<Fdisk::Stage>(stage), &mapping,
                                                                    cancelFlag, &observer));
    applied.push_back(run);
    const Zoapi::Symbol symbol = mapping.FindSymbol(made);
    if (!symbol.IsNull() && addsVolumes) ShowNewVolume(run->GetParameters(), symbol);
    return run;
  }

  // The commands that ran, in order.
  std::vector<Zoapi::CommandPtr> applied;
  // Off: the refresh shows nothing new, as when the engine made something
  // the view does not list.
  bool addsVolumes = true;
  OperationScript script;
  Fdisk::WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  Zoapi::SymbolMapping mapping{boost::shared_ptr<Zoapi::SymbolGenerator>(new Zoapi::RandomSymbolGenerator())};

 private:
  static Fdisk::ObjectHandle NewHandle() { return Fdisk::Registry::Instance()->GetHandle(Fdisk::NewInternalID()); }

  void Know(Zoapi::Symbol symbol) {
    if (mapping.FindObject(symbol).GetNumber() == 0) mapping.SetSymbol(NewHandle(), symbol);
  }

  // The objects of the view stand for engine objects of the stage.
  void KnowEverySymbol() {
    for (const auto& computer : computers) {
      Know(computer->GetSymbol());
      for (auto groups = computer->GetDiskGroups(); groups.IsValid(); groups.Next()) {
        Know(groups.Current()->GetSymbol());
        for (auto spaces = groups.Current()->GetDiskSpaces(); spaces.IsValid(); spaces.Next())
          Know(spaces.Current()->GetSymbol());
      }
    }
  }

  static boost::shared_ptr<Zoapi::DiskSpace> NewVolume(const char* scheme, Zoapi::Symbol symbol,
                                                       const Zoapi::DeviceSpaceList& pieces, uint64_t size) {
    const std::string name = scheme;
    if (name == Zoapi::SchemeNames::kMbr) {
      Zoapi::PS::Mbr::VolumeParams params;
      params.size = size;
      return boost::shared_ptr<Zoapi::DiskSpace>(new Zoapi::MbrVolume(symbol, {}, {}, pieces, params));
    }
    if (name == Zoapi::SchemeNames::kGpt) {
      Zoapi::PS::Gpt::VolumeParams params;
      params.size = size;
      return boost::shared_ptr<Zoapi::DiskSpace>(new Zoapi::GptVolume(symbol, {}, {}, pieces, params));
    }
    Zoapi::PS::Ldm::VolumeParams params;
    params.size = size;
    return boost::shared_ptr<Zoapi::DiskSpace>(new Zoapi::LdmVolume(symbol, {}, {}, pieces, params));
  }

  // The group the command named, refreshed in place with one more volume on
  // its first device.
  void ShowNewVolume(const Fdisk::NamedVars::VarContainer& parameters, Zoapi::Symbol symbol) {
    if (!parameters.Has(Zoapi::VmTagGroupSymbol)) return;
    const Zoapi::Symbol groupSymbol = parameters.Get(Zoapi::VmTagGroupSymbol);
    for (const auto& computer : computers)
      for (auto groups = computer->GetDiskGroups(); groups.IsValid(); groups.Next()) {
        const boost::shared_ptr<Zoapi::DiskGroup> group = groups.Current();
        if (group->GetSymbol() != groupSymbol) continue;
        const uint64_t start = parameters.GetOr(Fdisk::MbrKeys::Start, uint64_t(0));
        const uint64_t size = parameters.GetOr(Fdisk::OperationKeys::Size, uint64_t(0));
        Zoapi::DeviceList devices;
        for (auto each = group->GetDevices(); each.IsValid(); each.Next())
          devices.push_back(boost::const_pointer_cast<Zoapi::Device>(each.Current()));
        Zoapi::DeviceSpaceList pieces;
        if (!devices.empty()) {
          pieces.push_back(boost::shared_ptr<Zoapi::DeviceSpace>(new Zoapi::DeviceSpace(
              devices.front()->GetSymbol(), start, size, Zoapi::SchemeNameList{group->GetType()}, 0, 0, 0)));
          pieces.front()->SetDevice(devices.front());
        }
        Zoapi::DiskSpaceList spaces;
        for (auto each = group->GetDiskSpaces(); each.IsValid(); each.Next()) spaces.push_back(each.Current());
        const boost::shared_ptr<Zoapi::DiskSpace> volume = NewVolume(group->GetType(), symbol, pieces, size);
        spaces.push_back(volume);
        Zoapi::DiskGroup fresh(group->GetSymbol(), spaces, devices,
                               boost::shared_ptr<Zoapi::PS::GroupParamsBase>(new Zoapi::PS::GroupParamsBase(
                                   group->GetParams())));
        group->Swap(fresh);
        volume->SetOwner(group);
        return;
      }
  }
};

}  // namespace Fakes
