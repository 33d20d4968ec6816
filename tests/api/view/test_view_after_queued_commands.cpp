// A view refreshed in place after a queued command shows exactly what a
// view built afresh over the same stage and mapping shows: every object in
// the same order with the same symbol, class, extent, fields, disk
// properties and identifier text. Free spaces draw their symbols for one
// build, so theirs are left out of the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "api/commands/command_builders.h"
#include "api/commands/commands.h"
#include "api/serialization/var_map_serializer.h"
#include "api/view/command_application.h"
#include "api/view/commit.h"
#include "engine/core/external_identifier.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/platform/volume.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_director.h"
#include "engine/model/mount_point_storage.h"
#include "engine/model/os_manager.h"
#include "tests/api/view/commit_testing.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/ldm/ldm_scenarios.h"

namespace {

using boost::shared_ptr;
using Fdisk::NamedVars::VarContainer;

std::string Text(const std::u16string& text) { return ViewTesting::Narrow(text); }
std::string Text(const Common::Guid& guid) { return Common::Guid::ToString(guid); }

// One line per object, in view order.
class ViewDump {
 public:
  explicit ViewDump(const Zoapi::View& view) : mapping_(Zoapi::GetCurrentSymbolMapping(view.GetStoredCommands())) {
    const Fdisk::WiseObject<Fdisk::StageImpl> stage =
        Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Zoapi::GetCurrentStage(view.GetStoredCommands()));
    if (stage) CollectIds(*stage);
    for (auto computers = view.EnumerateComputers(); computers.IsValid(); computers.Next()) {
      const Zoapi::Computer& computer = *computers.Current();
      Line("computer", computer, computer.GetSymbol(), "");
      for (auto disks = computer.GetDisks(); disks.IsValid(); disks.Next()) Disk(*disks.Current());
      for (auto groups = computer.GetDiskGroups(); groups.IsValid(); groups.Next()) Group(*groups.Current());
      for (auto spaces = computer.GetDiskSpaces(); spaces.IsValid(); spaces.Next()) Space(*spaces.Current());
      for (auto systems = computer.GetOperatingSystems(); systems.IsValid(); systems.Next())
        Line("system", *systems.Current(), Zoapi::Symbol(), "");
      for (auto groups = computer.GetDiskGroups(); groups.IsValid(); groups.Next()) {
        std::vector<std::string> own;
        own.swap(lines_);
        for (auto spaces = groups.Current()->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) Space(*spaces.Current());
        own.swap(lines_);
        groupSpaces_[Text(groups.Current()->GetSymbol())] = own;
      }
    }
  }

  const std::vector<std::string>& Lines() const { return lines_; }
  // Each group's spaces' lines, by the group's symbol.
  const std::map<std::string, std::vector<std::string>>& GroupSpaces() const { return groupSpaces_; }

 private:
  template <class Object>
  void Line(const char* what, const Object& object, Zoapi::Symbol symbol, const std::string& fields) {
    std::string id = "-";
    const auto text = ids_.find(mapping_.FindObject(symbol));
    if (text != ids_.end()) id = text->second;
    lines_.push_back(std::string(what) + " " + Text(symbol) + " " + typeid(object).name() + " " + fields + " id=" + id);
  }

  // The persistent identifier of every object of the stage's local
  // computer, by handle.
  void CollectIds(const Fdisk::StageImpl& stage) {
    const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = stage.GetLocalComputerImpl().Lock();
    if (!computer) return;
    const Fdisk::ExtIdQueryBatch batch;
    ids_[computer->GetHandle()] = computer->GetPersistentID();
    const auto add = [this](const auto& objects) {
      for (const auto& entry : objects)
        if (const auto object = entry.second.Lock()) ids_[entry.first] = object->GetPersistentID();
    };
    add(computer->EnumerateDevices());
    add(computer->EnumeratePortions());
    add(computer->EnumeratePortionGroups());
  }

  void Disk(const Zoapi::Disk& disk) {
    std::ostringstream fields;
    fields << disk.GetSize() << " sector=" << disk.GetSectorSize() << " schemes=";
    for (const char* scheme : disk.GetSchemeNames()) fields << scheme << ",";
    if (const auto* fixed = dynamic_cast<const Zoapi::FixedDisk*>(&disk)) {
      fields << " order=" << fixed->GetDiskOrderNumber() << " name=" << Text(fixed->GetPhysicalName())
             << " model=" << fixed->GetModelName() << " properties="
             << Fdisk::VarsToLogText(fixed->GetProperties());
    }
    Line("disk", disk, disk.GetSymbol(), fields.str());
  }

  void Group(const Zoapi::DiskGroup& group) {
    std::ostringstream fields;
    fields << group.GetSize() << " " << group.GetType() << " sector=" << group.GetParams().sectorSize << " devices=";
    for (auto devices = group.GetDevices(); devices.IsValid(); devices.Next())
      fields << Text(devices.Current()->GetSymbol()) << ",";
    Line("group", group, group.GetSymbol(), fields.str());
  }

  void Space(const Zoapi::DiskSpace& space) {
    std::ostringstream fields;
    fields << space.GetSize() << " bytes=" << space.GetSizeInBytes() << " " << space.GetSchemeName() << " pieces=";
    for (auto pieces = space.GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
      fields << Text(pieces.Current()->GetSymbol()) << "@" << pieces.Current()->GetStart() << "+"
             << pieces.Current()->GetSize() << ",";
    const auto* volume = dynamic_cast<const Zoapi::Volume*>(&space);
    if (volume == nullptr) {
      Line("free", space, Zoapi::Symbol(), fields.str());
      return;
    }
    fields << " hidden=" << volume->IsHidden() << " system=" << volume->IsSystem() << " boot=" << volume->IsBoot()
           << " service=" << volume->IsService() << " strongbox=" << volume->IsStrongbox()
           << " description=" << volume->GetDescription() << " physical=" << Text(volume->GetPhysicalName());
    const Zoapi::PS::VolumeParamsBase& params = volume->GetParams();
    fields << " params=" << params.size << "," << params.boot << "," << params.system << "," << params.service;
    if (dynamic_cast<const Zoapi::MbrVolume*>(volume) != nullptr) {
      const auto* mbr = static_cast<const Zoapi::PS::Mbr::VolumeParams*>(&params);
      fields << " mbr=" << mbr->partitionType << "," << mbr->primaryFlag << "," << mbr->slot << "," << mbr->number
             << "," << mbr->hidden << "," << mbr->active << "," << mbr->locationFirst << "," << mbr->locationSecond;
    }
    if (dynamic_cast<const Zoapi::GptVolume*>(volume) != nullptr) {
      const auto* gpt = static_cast<const Zoapi::PS::Gpt::VolumeParams*>(&params);
      fields << " gpt=" << Text(gpt->name) << "," << Text(gpt->partitionType) << "," << Text(gpt->partitionId) << ","
             << gpt->required;
    }
    if (const shared_ptr<const Zoapi::FileSystem> fs = volume->GetFileSystem())
      fields << " fs=" << fs->GetType() << "," << Text(fs->GetLabel()) << "," << fs->GetSize() << ","
             << fs->GetBlockSize() << "," << fs->GetBlockCount() << "," << fs->GetFreeBlockCount() << ","
             << fs->GetSectorSize();
    Line("volume", space, space.GetSymbol(), fields.str());
  }

  const Zoapi::SymbolMapping& mapping_;
  std::map<Fdisk::ObjectHandle, std::string> ids_;
  std::vector<std::string> lines_;
  std::map<std::string, std::vector<std::string>> groupSpaces_;
};

// What a case queues, given the loaded view: the command, or none when the
// view lacks what it needs.
using MakeCommand = std::function<Zoapi::CommandPtr(Zoapi::View&)>;

shared_ptr<Zoapi::BasicVolume> FirstVolume(Zoapi::View& view, const char* scheme, uint64_t start) {
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<Zoapi::BasicVolume>(spaces.Current());
    if (volume && std::string(volume->GetSchemeName()) == scheme && volume->GetStart() == start) return volume;
  }
  return shared_ptr<Zoapi::BasicVolume>();
}

VarContainer VolumeBag(Zoapi::View& view, const shared_ptr<Zoapi::BasicVolume>& volume) {
  VarContainer bag;
  (void)bag.Set(Zoapi::VmTagComputerSymbol, view.GetLocalComputer()->GetSymbol());
  (void)bag.Set(Zoapi::VmTagPortionSymbol, volume->GetSymbol());
  return bag;
}

struct QueuedCase {
  const char* name;
  MakeCommand make;
};

// The dos disk: a FAT32 primary at 2048, a Linux logical at 92160 in an
// extended partition, free room behind it; the GPT disk: a named FAT16
// partition at 2048 and a plain one at 34816, free room behind them.
const char kDosScript[] =
    "label: dos\nlabel-id: 0x5e1f0000\nstart=2048, size=88064, type=c\nstart=90112, size=65536, type=5\n"
    "start=92160, size=40960, type=83\n";
const char kGptScript[] =
    "label: gpt\nlabel-id: 6A0B1C2D-3E4F-4051-8263-748596A7B8C9\n"
    "start=2048, size=32768, name=fat, uuid=0F0E0D0C-0B0A-4908-8706-050403020100\n"
    "start=34816, size=40960, name=plain, uuid=1F1E1D1C-1B1A-4918-9716-151413121110\n";

// The command `command` makes of the bag of the first volume of the scheme
// at `start`, filled by `fill`.
MakeCommand OnVolume(const char* scheme, uint64_t start, std::function<void(VarContainer&)> fill,
                     std::function<Zoapi::CommandPtr(const VarContainer&)> command) {
  return [=](Zoapi::View& view) -> Zoapi::CommandPtr {
    const shared_ptr<Zoapi::BasicVolume> volume = FirstVolume(view, scheme, start);
    if (!volume) return Zoapi::CommandPtr();
    VarContainer bag = VolumeBag(view, volume);
    fill(bag);
    return command(bag);
  };
}

std::vector<QueuedCase> Cases() {
  const auto on = OnVolume;
  const auto none = [](VarContainer&) {};
  const auto del = [](const VarContainer& bag) { return Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag)); };
  const auto change = [](const VarContainer& bag) { return Zoapi::CommandPtr(new Zoapi::Commands::Change(bag)); };
  const auto format = [](const VarContainer& bag) { return Zoapi::CommandPtr(new Zoapi::Commands::Format(bag)); };
  const auto label = [](const VarContainer& bag) {
    return Zoapi::CommandPtr(new Zoapi::Commands::SetVolumeLabel(bag));
  };
  const auto fat16 = [](VarContainer& bag) {
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(Fdisk::FsTypes::kFat16));
    (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"NEW"));
  };
  const auto named = [](VarContainer& bag) { (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"RENAMED")); };
  const auto create = [](const char* scheme) {
    return [scheme](Zoapi::View& view) -> Zoapi::CommandPtr {
      for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
        const auto free = boost::dynamic_pointer_cast<Zoapi::BasicFreeSpace>(spaces.Current());
        if (!free || std::string(free->GetSchemeName()) != scheme || free->GetSize() < 8192) continue;
        Zoapi::BasicVolumeCreationParams params;
        params.size = 4096;
        return Zoapi::CommandPtr(new Zoapi::Commands::Create(Zoapi::Commands::BuildCreateParameters(*free, params)));
      }
      return Zoapi::CommandPtr();
    };
  };
  return {
      {"delete a dos primary", on(Zoapi::SchemeNames::kMbr, 2048, none, del)},
      {"delete a dos logical", on(Zoapi::SchemeNames::kMbr, 92160, none, del)},
      {"delete a GPT partition", on(Zoapi::SchemeNames::kGpt, 34816, none, del)},
      {"create on dos free room", create(Zoapi::SchemeNames::kMbr)},
      {"create on GPT free room", create(Zoapi::SchemeNames::kGpt)},
      {"format a dos logical", on(Zoapi::SchemeNames::kMbr, 92160, fat16, format)},
      {"format a GPT partition", on(Zoapi::SchemeNames::kGpt, 34816, fat16, format)},
      {"label a dos FAT32", on(Zoapi::SchemeNames::kMbr, 2048, named, label)},
      {"label a GPT FAT16", on(Zoapi::SchemeNames::kGpt, 2048, named, label)},
      {"change a dos type", on(Zoapi::SchemeNames::kMbr, 92160,
                               [](VarContainer& bag) { (void)bag.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(0x82)); },
                               change)},
      {"change a GPT type", on(Zoapi::SchemeNames::kGpt, 34816,
                               [](VarContainer& bag) {
                                 Common::Guid swap;
                                 Common::Guid::FromString(swap, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
                                 (void)bag.Set(Fdisk::GptKeys::PartitionType, swap);
                               },
                               change)},
  };
}

class ViewAfterQueuedCommands : public CommitTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    const std::string dos = ViewTesting::SfdiskImage(dir_ / "dos.img", 96u << 20, kDosScript);
    const std::string gpt = ViewTesting::SfdiskImage(dir_ / "gpt.img", 64u << 20, kGptScript);
    Format(dos, {"mkfs.fat", "-F", "32", "-n", "DOSFAT", "--offset", "2048", dos, "44032"});
    Format(gpt, {"mkfs.fat", "-F", "16", "-n", "GPTFAT", "--offset", "2048", gpt, "16384"});
    SetManifest({dos + " 512", gpt + " 512"});
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  }

  void Check(const QueuedCase& c);
  // Each case on a view loaded afresh.
  void CheckEach(const std::vector<QueuedCase>& cases);
  // Each case queued twice on a view loaded afresh; then every stored stage
  // still shows what it showed when it was the current one.
  void CheckStoredStages(const std::vector<QueuedCase>& cases);

  // The manifest of `lines` and the three disks of a dynamic group with a
  // volume of every layout.
  void ServeWithADynamicGroup(std::vector<std::string> lines) {
    LdmTest::Scenario group;
    for (LdmTest::Scenario s : LdmTest::AllScenarios())
      if (s.name == "mbr512") {
        LdmTest::Generate(s, dir_.Path());
        group = s;
      }
    ASSERT_EQ(group.disks.size(), 3u);
    for (const LdmTest::Disk& disk : group.disks) lines.push_back(disk.image + " 512");
    SetManifest(lines);
  }

  static void Format(const std::string&, const std::vector<std::string>& argv) {
    const TestSupport::RunResult made = TestSupport::RunProgram(argv);
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

TEST_F(ViewAfterQueuedCommands, EachKindOfCommandLeavesTheViewAFreshBuildWouldShow) { CheckEach(Cases()); }

void ViewAfterQueuedCommands::CheckEach(const std::vector<QueuedCase>& cases) {
  for (const QueuedCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Check(c);
    } catch (const Common::Error& error) {
      ADD_FAILURE() << Fdisk::Log::ErrorToString(error);
    }
    view_.reset();
  }
}

void ViewAfterQueuedCommands::Check(const QueuedCase& c) {
  {
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    const std::vector<std::string> before = ViewDump(*view_).Lines();
    const Zoapi::CommandPtr command = c.make(*view_);
    ASSERT_TRUE(command) << "the images lack the case's object";
    const Common::Error applied = CommitTesting::ErrorOf([&] { view_->ApplyCommand(command); });
    ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
    const std::vector<std::string> after = ViewDump(*view_).Lines();
    EXPECT_NE(after, before) << "the command changed nothing the view shows";
    const shared_ptr<Zoapi::View> fresh =
        Zoapi::Executor::GetInstance()->BuildView(false, view_->GetStoredCommandList());
    EXPECT_EQ(after, ViewDump(*fresh).Lines());
    // A second command on the refreshed view: its state carries on.
    const Zoapi::CommandPtr again = c.make(*view_);
    if (again) {
      (void)CommitTesting::ErrorOf([&] { view_->ApplyCommand(again); });
      const shared_ptr<Zoapi::View> later =
          Zoapi::Executor::GetInstance()->BuildView(false, view_->GetStoredCommandList());
      EXPECT_EQ(ViewDump(*view_).Lines(), ViewDump(*later).Lines());
    }
  }
}

// The identifier table the load gave its symbols from also numbers the disks
// of the view built right after it: that view equals a fresh build, and so
// does the view of a refresh, which replays the load and a queued command.
TEST_F(ViewAfterQueuedCommands, AViewLoadedThroughTheLoadsIdentifierTableEqualsAFreshBuild) {
  const auto fresh = [](const Zoapi::View& view) {
    return ViewDump(*Zoapi::Executor::GetInstance()->BuildView(false, view.GetStoredCommandList())).Lines();
  };
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  EXPECT_EQ(ViewDump(*view_).Lines(), fresh(*view_));
  const Zoapi::CommandPtr command = Cases().front().make(*view_);
  ASSERT_TRUE(command);
  view_->ApplyCommand(command);
  Zoapi::RefreshView(*view_);
  EXPECT_EQ(ViewDump(*view_).Lines(), fresh(*view_));
}

// Every object's identifier on the view's current stage, asked inside a
// batch (the stage's kept table) and alone (a build of its own): one line
// per object with both answers.
std::vector<std::string> KeptAndFreshIds(const Fdisk::WiseObject<Fdisk::StageImpl>& stage) {
  std::vector<std::string> lines;
  if (!stage) return lines;
  const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
  if (!computer) return lines;
  std::vector<Fdisk::WiseObject<Fdisk::Object>> objects{Fdisk::WiseObject<Fdisk::Object>(computer)};
  const auto add = [&objects](const auto& table) {
    for (const auto& entry : table)
      if (const auto object = entry.second.Lock()) objects.push_back(Fdisk::WiseObject<Fdisk::Object>(object));
  };
  add(computer->EnumerateDevices());
  add(computer->EnumeratePortions());
  add(computer->EnumeratePortionGroups());
  add(computer->GetOSManagerImpl().GetOperatingSystemImpls());
  std::vector<std::string> kept;
  {
    const Fdisk::ExtIdQueryBatch batch;
    for (const auto& object : objects) kept.push_back(object->GetPersistentID());
  }
  for (size_t i = 0; i < objects.size(); ++i) lines.push_back(kept[i] + " | " + objects[i]->GetPersistentID());
  return lines;
}

std::vector<std::string> KeptAndFreshIds(const Zoapi::View& view) {
  return KeptAndFreshIds(Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Zoapi::GetCurrentStage(view.GetStoredCommands())));
}

void ExpectAgreement(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const size_t bar = line.find(" | ");
    EXPECT_EQ(line.substr(0, bar), line.substr(bar + 3));
  }
}

// Each kind of command changes what some identifiers are made of: after it,
// on the stage it left, the table the stage keeps answers every object as a
// build of its own does, and so it does before and after a second one.
TEST_F(ViewAfterQueuedCommands, TheKeptIdentifierTableAnswersAsAFreshBuildAfterEachKindOfCommand) {
  const auto agree = [](const std::vector<std::string>& lines) {
    ExpectAgreement(lines);
    return lines;
  };
  for (const QueuedCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    const std::vector<std::string> before = agree(KeptAndFreshIds(*view_));
    EXPECT_FALSE(before.empty());
    const Zoapi::CommandPtr command = c.make(*view_);
    ASSERT_TRUE(command);
    view_->ApplyCommand(command);
    const std::vector<std::string> after = agree(KeptAndFreshIds(*view_));
    EXPECT_FALSE(after.empty());
    if (const Zoapi::CommandPtr again = c.make(*view_)) {
      (void)CommitTesting::ErrorOf([&] { view_->ApplyCommand(again); });
      agree(KeptAndFreshIds(*view_));
    }
    view_.reset();
  }
}

// The real stage keeps its table from the load; the commit's runs change the
// disks under it, and after them the kept table answers as a fresh build.
TEST_F(ViewAfterQueuedCommands, TheRealStagesKeptTableFollowsACommit) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  const auto real = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
  const std::vector<std::string> loaded = KeptAndFreshIds(real);
  ExpectAgreement(loaded);
  ASSERT_FALSE(loaded.empty());
  const Zoapi::CommandPtr command = Cases()[2].make(*view_);  // delete a GPT partition
  ASSERT_TRUE(command);
  view_->ApplyCommand(command);
  bool volatile cancel = false;
  const Common::Error committed = CommitTesting::ErrorOf([&] { EXPECT_EQ(Zoapi::Commit(*view_, &cancel), 0u); });
  ASSERT_EQ(committed.Code(), 0u) << Fdisk::Log::ErrorToString(committed);
  const std::vector<std::string> after = KeptAndFreshIds(real);
  ExpectAgreement(after);
  EXPECT_NE(after, loaded);
}

// Every portion of the stage's local computer as the model holds it: its
// record's extents, its location's kind and extents with their devices and
// scheme types, and (with `ranges`) its file system's range.
std::vector<std::string> PortionModel(Fdisk::ComputerImpl& computer, bool ranges) {
  std::vector<std::string> lines;
  for (const auto& entry : computer.GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    std::ostringstream line;
    line << entry.first.GetNumber() << " driver=" << portion->GetPsPortion().GetDriverId()
         << " free=" << portion->IsFree() << " record=";
    for (const Fdisk::Platform::DiskRange& range : portion->GetExtents())
      line << range.GetDisk() << "@" << range.GetBegin() << "-" << range.GetEnd() << ",";
    if (const Fdisk::LocationImpl* location = portion->GetLocation()) {
      line << " location=" << location->GetType() << " size=" << portion->GetSize();
      for (const Fdisk::LocationCommonData& extent : location->GetCommonData()) {
        line << " [" << extent.device.GetNumber() << " " << extent.start << "+" << extent.size << " types=";
        for (const uint32_t type : extent.schemeTypes) line << type << ",";
        line << " ldm=" << extent.ldmWordA << "," << extent.ldmWordB << "," << extent.ldmWide << "]";
      }
      if (const auto* mbr = dynamic_cast<const Fdisk::MbrLocation*>(location))
        line << " mbr=" << mbr->GetKind() << "," << mbr->GetTypeId() << "," << mbr->GetEntryStart() << ","
             << mbr->GetEntrySectorCount() << "," << mbr->GetSlotIndex() << "," << mbr->IsHidden() << ","
             << mbr->IsActive() << "," << mbr->GetHiddenMode();
      if (const auto* gpt = dynamic_cast<const Fdisk::GptLocation*>(location))
        line << " gpt=" << Text(gpt->GetName()) << "," << Text(gpt->GetTypeGuid()) << ","
             << Text(gpt->GetPartitionGuid()) << "," << Text(gpt->GetDiskGuid()) << "," << gpt->GetAttributes()
             << "," << gpt->HasMbrLocation();
    }
    if (ranges) {
      const Fdisk::FS::SectorRange range = portion->GetFsHolder().GetRange();
      line << " fs=" << range.begin << "-" << range.end << "," << range.extra;
    }
    lines.push_back(line.str());
  }
  return lines;
}

// Each case queued twice on a view loaded afresh; `check` sees the local
// computer of the stage each command leaves.
void ForEachQueuedCommand(shared_ptr<Zoapi::View>& view, const std::vector<QueuedCase>& cases,
                          const std::function<void(Fdisk::ComputerImpl&)>& check) {
  for (const QueuedCase& c : cases) {
    SCOPED_TRACE(c.name);
    view = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("command " + std::to_string(round + 1));
      const Zoapi::CommandPtr command = c.make(*view);
      if (!command) break;
      const Common::Error applied = CommitTesting::ErrorOf([&] { view->ApplyCommand(command); });
      ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
      const auto stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Zoapi::GetCurrentStage(view->GetStoredCommands()));
      ASSERT_TRUE(stage);
      const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
      ASSERT_TRUE(computer);
      check(*computer);
    }
    view.reset();
  }
}

// The portion update after a request on one disk remakes only the
// locations on that disk. After each kind of queued command the model is
// what an update remaking every location gives: right after the command
// (a new portion's file system takes its range at the next update, either
// way), and after a second update that keeps every location.
TEST_F(ViewAfterQueuedCommands, TheRefreshOfTheChangedDiskAloneEqualsARefreshOfEveryDisk) {
  ForEachQueuedCommand(view_, Cases(), [](Fdisk::ComputerImpl& computer) {
    const std::vector<std::string> afterCommand = PortionModel(computer, false);
    ASSERT_FALSE(afterCommand.empty());
    Fdisk::ComputerImpl::LockHolder* held = computer.LockExclusive();
    computer.UpdatePortions(nullptr);
    const std::vector<std::string> kept = PortionModel(computer, true);
    computer.GetDirector().MarkAllDisksChanged();
    computer.UpdatePortions(nullptr);
    Fdisk::ComputerImpl::UnlockExclusive(held);
    EXPECT_EQ(afterCommand, PortionModel(computer, false));
    EXPECT_EQ(kept, PortionModel(computer, true));
  });
}

// The model's groups and each portion's link to its group: every group's
// id, handle, kind, disk GUID, devices and members in order, and for every
// portion the handle of the group it names and where its file system lies.
std::vector<std::string> GroupModel(Fdisk::ComputerImpl& computer) {
  std::vector<std::string> lines;
  for (const auto& entry : computer.GetPortionGroups()) {
    const Fdisk::WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
    if (!group) continue;
    std::ostringstream line;
    line << "group " << entry.first.GetNumber() << " handle=" << group->GetHandle().GetNumber()
         << " kind=" << group->GetTypeImpl().GetType();
    if (const auto* gpt = dynamic_cast<const Fdisk::GptGroupImpl*>(&group->GetTypeImpl()))
      line << " guid=" << Text(gpt->GetGuid());
    line << " devices=";
    for (const auto& device : group->GetDevices()) line << device.first.GetNumber() << ",";
    line << " portions=";
    for (const auto& member : group->GetPortions()) line << member.first.GetNumber() << ",";
    lines.push_back(line.str());
  }
  for (const auto& entry : computer.GetPortions()) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    const Fdisk::WiseObject<Fdisk::PortionGroupImpl> group = portion->GetPortionGroupImpl();
    const Fdisk::ExtentRange place = portion->GetFileSystemLocation();
    std::ostringstream line;
    line << "portion " << entry.first.GetNumber() << " group=" << (group ? group->GetHandle().GetNumber() : 0)
         << " fs=" << place.begin << "-" << place.end << "," << place.word;
    lines.push_back(line.str());
  }
  return lines;
}

// After each queued command the refresh that ran inside it, over the
// changed disk's portions and groups alone, left the model a refresh of
// every disk gives on the same stage: every portion's record, location and
// file-system place, every group with its id and members, and the links
// between them. Each case is queued twice on a view loaded afresh.
void ExpectAFullRefreshAgrees(shared_ptr<Zoapi::View>& view, const std::vector<QueuedCase>& cases) {
  ForEachQueuedCommand(view, cases, [](Fdisk::ComputerImpl& computer) {
    const std::vector<std::string> portions = PortionModel(computer, false);
    const std::vector<std::string> groups = GroupModel(computer);
    ASSERT_FALSE(groups.empty());
    Fdisk::ComputerImpl::LockHolder* held = computer.LockExclusive();
    computer.GetDirector().MarkAllDisksChanged();
    computer.RefreshContents(nullptr);
    Fdisk::ComputerImpl::UnlockExclusive(held);
    EXPECT_EQ(portions, PortionModel(computer, false));
    EXPECT_EQ(groups, GroupModel(computer));
  });
}

// The cases and changes of a GPT partition's name and attributes.
std::vector<QueuedCase> CasesWithGptFields() {
  std::vector<QueuedCase> cases = Cases();
  const auto change = [](std::function<void(VarContainer&)> fill) {
    return [fill](Zoapi::View& view) -> Zoapi::CommandPtr {
      const shared_ptr<Zoapi::BasicVolume> volume = FirstVolume(view, Zoapi::SchemeNames::kGpt, 34816);
      if (!volume) return Zoapi::CommandPtr();
      VarContainer bag = VolumeBag(view, volume);
      fill(bag);
      return Zoapi::CommandPtr(new Zoapi::Commands::Change(bag));
    };
  };
  cases.push_back({"rename a GPT partition", change([](VarContainer& bag) {
                     (void)bag.Set(Fdisk::GptKeys::FriendlyName, std::u16string(u"renamed"));
                   })});
  cases.push_back({"change GPT attributes", change([](VarContainer& bag) {
                     (void)bag.Set(Fdisk::GptKeys::Attributes, Fdisk::Gpt::Attributes(uint64_t(1) << 60));
                   })});
  return cases;
}

TEST_F(ViewAfterQueuedCommands, AfterEachKindOfCommandAFullRefreshLeavesTheModelAsItWas) {
  ExpectAFullRefreshAgrees(view_, CasesWithGptFields());
}

std::vector<std::string> StageModel(const Fdisk::WiseObject<Fdisk::Stage>& stage) {
  const auto impl = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage);
  if (!impl) return {"no stage"};
  const Fdisk::WiseObject<Fdisk::ComputerImpl> computer = impl->GetLocalComputerImpl().Lock();
  if (!computer) return {"no local computer"};
  return PortionModel(*computer, true);
}

// A later command runs on a copy of the stage before it: neither the model
// of a stored stage nor the view a history step builds over it moves once
// the next command has been stored.
void ViewAfterQueuedCommands::CheckStoredStages(const std::vector<QueuedCase>& cases) {
  for (const QueuedCase& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    std::vector<std::vector<std::string>> shown{ViewDump(*view_).Lines()};
    std::vector<std::vector<std::string>> models{StageModel(Zoapi::GetCurrentStage(view_->GetStoredCommands()))};
    for (int round = 0; round < 2; ++round) {
      const Zoapi::CommandPtr command = c.make(*view_);
      if (!command) break;
      const Common::Error applied = CommitTesting::ErrorOf([&] { view_->ApplyCommand(command); });
      ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
      shown.push_back(ViewDump(*view_).Lines());
      models.push_back(StageModel(Zoapi::GetCurrentStage(view_->GetStoredCommands())));
    }
    ASSERT_GE(shown.size(), 2u);
    // The records from the load on: each holds the stage its command left.
    const Zoapi::StoredCommandList records = view_->GetStoredCommandList();
    ASSERT_EQ(records.size(), shown.size() + 1);
    size_t step = 0;
    for (auto record = std::next(records.begin()); record != records.end(); ++record, ++step) {
      SCOPED_TRACE("stored stage " + std::to_string(step));
      EXPECT_EQ(StageModel(record->stage), models[step]);
    }
    // The history's views are built over those stages.
    const Zoapi::CommandHistory history = Zoapi::GetCommandHistory(*view_);
    ASSERT_EQ(history.size(), shown.size());
    step = 0;
    for (auto entry = std::next(history.begin()); entry != history.end(); ++entry, ++step) {
      SCOPED_TRACE("history step " + std::to_string(step + 1));
      EXPECT_EQ(ViewDump(*entry->before).Lines(), shown[step]);
      EXPECT_EQ(ViewDump(*entry->after).Lines(), shown[step + 1]);
    }
    view_.reset();
  }
}

TEST_F(ViewAfterQueuedCommands, EachKindOfCommandLeavesTheStoredStagesBeforeItAsTheyWere) { CheckStoredStages(Cases()); }

// Three disks: a GPT disk the commands work on, a second GPT disk without
// free room large enough for a create, and a dos disk. A queued Delete or
// Create on the first leaves every volume of the other two as it was: the
// same symbol, identifier text and fields.
class QueuedCommandsOnOneOfManyDisks : public CommitTesting::ImageComputerTest {
 protected:
  static constexpr const char* kOtherUniques[] = {"2F2E2D2C-2B2A-4928-A726-252423222120",
                                                  "3F3E3D3C-3B3A-4938-B736-353433323130"};
  void SetUp() override {
    ImageTableTest::SetUp();
    const std::string touched = ViewTesting::SfdiskImage(
        dir_ / "a.img", 32u << 20,
        "label: gpt\nstart=2048, size=8192, name=one\nstart=20480, size=8192, name=two\n");
    const std::string other = ViewTesting::SfdiskImage(
        dir_ / "b.img", 32u << 20,
        std::string("label: gpt\nstart=4096, size=30720, name=three, uuid=") + kOtherUniques[0] +
            "\nstart=34816, size=28672, name=four, uuid=" + kOtherUniques[1] + "\n");
    const std::string dos = ViewTesting::SfdiskImage(dir_ / "c.img", 16u << 20, "label: dos\nstart=2048, size=8192, type=83\n");
    SetManifest({touched + " 512", other + " 512", dos + " 512"});
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  }

  // The volume lines of the disks no command touches.
  static std::vector<std::string> Untouched(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      if (line.rfind("volume ", 0) != 0) continue;
      bool other = line.find(" mbr=") != std::string::npos;
      for (const char* unique : kOtherUniques) other = other || line.find(unique) != std::string::npos;
      if (other) kept.push_back(line);
    }
    return kept;
  }
};

TEST_F(QueuedCommandsOnOneOfManyDisks, TheOtherDisksVolumesKeepTheirSymbolsIdsAndFields) {
  const std::vector<QueuedCase> all = Cases();
  const std::vector<QueuedCase> cases = {
      {"delete a partition of the first GPT disk", [&](Zoapi::View& view) {
         for (const uint64_t start : {2048u, 20480u})
           if (const shared_ptr<Zoapi::BasicVolume> volume = FirstVolume(view, Zoapi::SchemeNames::kGpt, start))
             return Zoapi::CommandPtr(new Zoapi::Commands::Delete(VolumeBag(view, volume)));
         return Zoapi::CommandPtr();
       }},
      all[4],  // create on GPT free room
  };
  for (const QueuedCase& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    const std::vector<std::string> before = ViewDump(*view_).Lines();
    ASSERT_EQ(Untouched(before).size(), 3u) << "two GPT volumes and one dos volume on the other disks";
    for (int round = 0; round < 2; ++round) {
      const Zoapi::CommandPtr command = c.make(*view_);
      ASSERT_TRUE(command) << "the first disk lacks the case's object";
      const Common::Error applied = CommitTesting::ErrorOf([&] { view_->ApplyCommand(command); });
      ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
      const std::vector<std::string> after = ViewDump(*view_).Lines();
      EXPECT_NE(after, before);
      EXPECT_EQ(Untouched(after), Untouched(before)) << "after command " << round + 1;
    }
    view_.reset();
  }
}

// A command on the first GPT disk of three, and one on the dos disk.
TEST_F(QueuedCommandsOnOneOfManyDisks, AfterEachCommandAFullRefreshLeavesTheModelAsItWas) {
  const std::vector<QueuedCase> all = CasesWithGptFields();
  std::vector<QueuedCase> cases;
  for (const size_t index : {0u, 2u, 3u, 4u, 9u})
    if (index < all.size()) cases.push_back(all[index]);
  cases.push_back({"delete the first GPT disk's first partition", [](Zoapi::View& view) {
                     if (const shared_ptr<Zoapi::BasicVolume> volume = FirstVolume(view, Zoapi::SchemeNames::kGpt, 2048))
                       return Zoapi::CommandPtr(new Zoapi::Commands::Delete(VolumeBag(view, volume)));
                     return Zoapi::CommandPtr();
                   }});
  ExpectAFullRefreshAgrees(view_, cases);
}

}  // namespace

namespace {

// The dos and GPT disks of the cases beside a dynamic group of three disks
// with a volume of every layout. The refresh after a command keeps the
// volumes whose table entries did not change; after each kind of command,
// and after a second one, the view shows what a view built afresh shows.
class ViewBesideADynamicGroup : public ViewAfterQueuedCommands {
 protected:
  void SetUp() override {
    ViewAfterQueuedCommands::SetUp();
    ServeWithADynamicGroup({dir_ / "dos.img 512", dir_ / "gpt.img 512"});
  }
};

// The cases and a Delete of the group's first dynamic volume.
std::vector<QueuedCase> CasesBesideTheGroup() {
  std::vector<QueuedCase> cases = Cases();
  cases.push_back({"delete a dynamic volume", [](Zoapi::View& view) -> Zoapi::CommandPtr {
                     for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
                       const auto volume = boost::dynamic_pointer_cast<Zoapi::LdmVolume>(spaces.Current());
                       if (!volume) continue;
                       VarContainer bag;
                       (void)bag.Set(Zoapi::VmTagComputerSymbol, view.GetLocalComputer()->GetSymbol());
                       (void)bag.Set(Zoapi::VmTagPortionSymbol, volume->GetSymbol());
                       return Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag));
                     }
                     return Zoapi::CommandPtr();
                   }});
  return cases;
}

TEST_F(ViewBesideADynamicGroup, EachKindOfCommandLeavesTheViewAFreshBuildWouldShow) {
  CheckEach(CasesBesideTheGroup());
}

TEST_F(ViewBesideADynamicGroup, EachKindOfCommandLeavesTheStoredStagesBeforeItAsTheyWere) {
  CheckStoredStages(CasesBesideTheGroup());
}

TEST_F(ViewBesideADynamicGroup, AfterEachKindOfCommandAFullRefreshLeavesTheModelAsItWas) {
  ExpectAFullRefreshAgrees(view_, CasesBesideTheGroup());
}

// A dos disk with two logicals, the GPT disk of the cases and the dynamic
// group. The refresh after a command keeps the object of every table-entry
// volume whose record and pieces are those it showed, its file-system
// provider and device spaces staying the same objects, and makes every
// other one anew; either way the view is what a fresh build shows.
const char kTwoLogicalsScript[] =
    "label: dos\nlabel-id: 0x5e1f0001\nstart=2048, size=88064, type=c\nstart=90112, size=131072, type=5\n"
    "start=92160, size=40960, type=83\nstart=135168, size=40960, type=83\n";

class ViewKeepsUnchangedVolumes : public ViewAfterQueuedCommands {
 protected:
  void SetUp() override {
    ViewAfterQueuedCommands::SetUp();
    const std::string dos = ViewTesting::SfdiskImage(dir_ / "logicals.img", 128u << 20, kTwoLogicalsScript);
    Format(dos, {"mkfs.fat", "-F", "32", "-n", "DOSFAT", "--offset", "2048", dos, "44032"});
    ServeWithADynamicGroup({dos + " 512", dir_ / "gpt.img 512"});
  }
};

// A table-entry volume as the view shows it: its dump line without the
// file system and the identifier, which a kept volume reads anew, and the
// objects a kept volume keeps, held so that no later object takes their
// addresses.
struct ShownVolume {
  std::string record;
  shared_ptr<Zoapi::FileSystemProvider> provider;
  std::vector<shared_ptr<Zoapi::DeviceSpace>> pieces;
};

std::map<std::string, ShownVolume> TableEntryVolumes(Zoapi::View& view) {
  std::map<std::string, std::string> records;
  const ViewDump dump(view);
  for (const std::string& line : dump.Lines()) {
    if (line.compare(0, 7, "volume ") != 0) continue;
    const size_t symbolEnd = line.find(' ', 7);
    size_t end = line.find(" fs=");
    if (end == std::string::npos) end = line.find(" id=");
    records[line.substr(7, symbolEnd - 7)] = line.substr(0, end);
  }
  std::map<std::string, ShownVolume> shown;
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const shared_ptr<Zoapi::DiskSpace> space = spaces.Current();
    shared_ptr<Zoapi::FileSystemProvider> provider;
    if (const auto gpt = boost::dynamic_pointer_cast<Zoapi::GptVolume>(space)) provider = gpt->GetFileSystemProvider();
    if (const auto mbr = boost::dynamic_pointer_cast<Zoapi::MbrVolume>(space)) provider = mbr->GetFileSystemProvider();
    if (!provider) continue;
    ShownVolume& volume = shown[Text(space->GetSymbol())];
    volume.record = records[Text(space->GetSymbol())];
    volume.provider = provider;
    for (auto pieces = space->GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
      volume.pieces.push_back(pieces.Current());
  }
  return shown;
}

std::vector<QueuedCase> CasesOnEveryKindOfDisk() {
  const auto none = [](VarContainer&) {};
  const auto del = [](const VarContainer& bag) { return Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag)); };
  const auto change = [](const VarContainer& bag) { return Zoapi::CommandPtr(new Zoapi::Commands::Change(bag)); };
  const auto resizeTo = [](uint64_t start, uint64_t size) {
    return [=](Zoapi::View& view) -> Zoapi::CommandPtr {
      const shared_ptr<Zoapi::BasicVolume> volume = FirstVolume(view, Zoapi::SchemeNames::kGpt, 34816);
      if (!volume) return Zoapi::CommandPtr();
      VarContainer bag = VolumeBag(view, volume);
      (void)bag.Set(Fdisk::OperationKeys::Source, Zoapi::Commands::BuildSourceParameters(*volume));
      (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, start);
      (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, size);
      return Zoapi::CommandPtr(new Zoapi::Commands::Resize(bag));
    };
  };
  const auto moveBehind = [](Zoapi::View& view) -> Zoapi::CommandPtr {
    const shared_ptr<Zoapi::BasicVolume> volume = FirstVolume(view, Zoapi::SchemeNames::kGpt, 34816);
    if (!volume) return Zoapi::CommandPtr();
    for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const auto free = boost::dynamic_pointer_cast<Zoapi::BasicFreeSpace>(spaces.Current());
      if (!free || std::string(free->GetSchemeName()) != Zoapi::SchemeNames::kGpt) continue;
      if (free->GetSize() < volume->GetSize()) continue;
      Zoapi::BasicVolumeCreationParams params;
      params.size = volume->GetSize();
      return Zoapi::Commands::MakeMove(*volume, *free, params);
    }
    return Zoapi::CommandPtr();
  };
  std::vector<QueuedCase> cases = CasesBesideTheGroup();
  cases.push_back({"delete the logical before another", OnVolume(Zoapi::SchemeNames::kMbr, 92160, none, del)});
  cases.push_back({"delete the last logical", OnVolume(Zoapi::SchemeNames::kMbr, 135168, none, del)});
  cases.push_back({"change the second logical's type",
                   OnVolume(Zoapi::SchemeNames::kMbr, 135168,
                            [](VarContainer& bag) { (void)bag.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(0x82)); },
                            change)});
  cases.push_back({"grow a GPT partition", resizeTo(34816, 61440)});
  cases.push_back({"move a GPT partition's start", resizeTo(36864, 40960)});
  cases.push_back({"move a GPT partition behind", moveBehind});
  return cases;
}

// Two commands of the case in a row on a view loaded afresh: `before` runs
// ahead of each command, `after` once it is queued, with a full build of
// the same list and the round. A case whose object the first command took
// stops there.
void QueueTwice(shared_ptr<Zoapi::View>& view, const QueuedCase& c, const std::function<void()>& before,
                const std::function<void(const Zoapi::View& fresh, int round)>& after) {
  view = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("command " + std::to_string(round + 1));
    before();
    const Zoapi::CommandPtr command = c.make(*view);
    if (!command) {
      ASSERT_GT(round, 0) << "the images lack the case's object";
      return;
    }
    const Common::Error applied = CommitTesting::ErrorOf([&] { view->ApplyCommand(command); });
    ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
    after(*Zoapi::Executor::GetInstance()->BuildView(false, view->GetStoredCommandList()), round);
  }
}

// Two commands of the case in a row on the view; after each the kept
// volumes are exactly the unchanged ones.
void ExpectKeptExactlyTheUnchanged(shared_ptr<Zoapi::View>& view, const QueuedCase& c) {
  std::map<std::string, ShownVolume> before;
  QueueTwice(
      view, c, [&] { before = TableEntryVolumes(*view); },
      [&](const Zoapi::View& fresh, int round) {
        EXPECT_EQ(ViewDump(*view).Lines(), ViewDump(fresh).Lines());
        size_t kept = 0;
        size_t remade = 0;
        for (const auto& entry : TableEntryVolumes(*view)) {
          const auto old = before.find(entry.first);
          if (old == before.end()) continue;
          const bool same = old->second.record == entry.second.record;
          const bool objects =
              old->second.provider == entry.second.provider && old->second.pieces == entry.second.pieces;
          EXPECT_EQ(objects, same) << entry.second.record << "\nwas " << old->second.record;
          ++(same ? kept : remade);
        }
        // The other table disk's volumes at least stay.
        EXPECT_GE(kept, 2u);
        // Every piece, kept or made, is bound to the view's disk it names.
        std::map<std::string, shared_ptr<Zoapi::Device>> disks;
        for (auto computers = view->EnumerateComputers(); computers.IsValid(); computers.Next())
          for (auto all = computers.Current()->GetDisks(); all.IsValid(); all.Next())
            disks.emplace(Text(all.Current()->GetSymbol()), all.Current());
        for (auto spaces = view->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next())
          for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
            EXPECT_EQ(pieces.Current()->GetDevice(), disks.at(Text(pieces.Current()->GetSymbol())));
        if (std::string(c.name) == "delete the logical before another" && round == 0) EXPECT_EQ(remade, 1u);
      });
}

// Resizes and moves give a volume a new engine object under its symbol: the
// records before them still name the old objects by the symbols they had.
TEST_F(ViewKeepsUnchangedVolumes, EachKindOfCommandLeavesTheStoredStagesBeforeItAsTheyWere) {
  CheckStoredStages(CasesOnEveryKindOfDisk());
}

TEST_F(ViewKeepsUnchangedVolumes, AVolumeIsKeptExactlyWhenItsRecordAndPiecesAreThoseItShowed) {
  for (const QueuedCase& c : CasesOnEveryKindOfDisk()) {
    SCOPED_TRACE(c.name);
    ExpectKeptExactlyTheUnchanged(view_, c);
    view_.reset();
  }
}

// A disk group as the view holds it: the group object and, for each of its
// spaces in order, the space object, its symbol (a free space's may be one
// the build drew), its device spaces and its file-system provider, all held
// so that no later object takes their addresses.
struct HeldGroup {
  shared_ptr<Zoapi::DiskGroup> group;
  std::string type;
  std::vector<std::tuple<shared_ptr<Zoapi::DiskSpace>, std::string, std::vector<shared_ptr<Zoapi::DeviceSpace>>,
                         shared_ptr<Zoapi::FileSystemProvider>>>
      spaces;

  bool operator==(const HeldGroup& other) const { return group == other.group && spaces == other.spaces; }
};

std::map<std::string, HeldGroup> HeldGroups(Zoapi::View& view) {
  std::map<std::string, HeldGroup> held;
  for (auto groups = view.EnumerateDiskGroups(); groups.IsValid(); groups.Next()) {
    HeldGroup& entry = held[Text(groups.Current()->GetSymbol())];
    entry.group = groups.Current();
    entry.type = groups.Current()->GetType();
    for (auto spaces = entry.group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const shared_ptr<Zoapi::DiskSpace> space = spaces.Current();
      std::vector<shared_ptr<Zoapi::DeviceSpace>> pieces;
      for (auto all = space->GetDeviceSpaces(); all.IsValid(); all.Next()) pieces.push_back(all.Current());
      shared_ptr<Zoapi::FileSystemProvider> provider;
      if (const auto gpt = boost::dynamic_pointer_cast<Zoapi::GptVolume>(space)) provider = gpt->GetFileSystemProvider();
      if (const auto mbr = boost::dynamic_pointer_cast<Zoapi::MbrVolume>(space)) provider = mbr->GetFileSystemProvider();
      entry.spaces.emplace_back(space, Text(space->GetSymbol()), pieces, provider);
    }
  }
  return held;
}

// Every disk, disk group and disk space the view shows, by family, exact
// class and symbol.
std::map<std::string, shared_ptr<void>> ShownObjects(Zoapi::View& view) {
  std::map<std::string, shared_ptr<void>> shown;
  const auto key = [](const char* family, const auto& object) {
    return std::string(family) + " " + typeid(*object).name() + " " + Text(object->GetSymbol());
  };
  for (auto computers = view.EnumerateComputers(); computers.IsValid(); computers.Next()) {
    for (auto disks = computers.Current()->GetDisks(); disks.IsValid(); disks.Next())
      shown.emplace(key("disk", disks.Current()), disks.Current());
    for (auto spaces = computers.Current()->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const bool volume = boost::dynamic_pointer_cast<Zoapi::Volume>(spaces.Current()) != nullptr;
      shown.emplace(key(volume ? "volume" : "free", spaces.Current()), spaces.Current());
    }
  }
  for (auto groups = view.EnumerateDiskGroups(); groups.IsValid(); groups.Next())
    shown.emplace(key("group", groups.Current()), groups.Current());
  return shown;
}

// A space's line without its file system and identifier, which a kept
// space reads anew.
std::vector<std::string> Records(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    size_t end = line.find(" fs=");
    if (end == std::string::npos) end = line.find(" id=");
    line.resize(std::min(end, line.size()));
  }
  return lines;
}

// After each command (each kind queued twice, on each kind of disk): the
// view equals a full build of the same stage in every object's fields, ids,
// symbols and identifier texts; every table group whose spaces show just
// what they showed is kept whole, the same objects with the same symbols
// (free spaces' drawn ones too), pieces and providers; a group a space of
// which changed its record is not, nor is the dynamic group, whose volumes
// reach across disks. A dynamic group's change has the engine remake every
// disk's locations: nothing is kept whole then, and nothing need be.
TEST_F(ViewKeepsUnchangedVolumes, AnUntouchedDisksGroupIsKeptWholeAndTheViewIsAFullBuilds) {
  for (const QueuedCase& c : CasesOnEveryKindOfDisk()) {
    SCOPED_TRACE(c.name);
    const bool remakesEveryDisk = std::string(c.name) == "delete a dynamic volume";
    size_t keptWhole = 0;
    std::map<std::string, HeldGroup> before;
    std::map<std::string, std::vector<std::string>> shown;
    std::map<std::string, shared_ptr<void>> objects;
    QueueTwice(
        view_, c,
        [&] {
          before = HeldGroups(*view_);
          shown = ViewDump(*view_).GroupSpaces();
          objects = ShownObjects(*view_);
        },
        [&](const Zoapi::View& fresh, int) {
          const ViewDump after(*view_);
          EXPECT_EQ(after.Lines(), ViewDump(fresh).Lines());
          // Whatever the view showed before under the same class and symbol
          // is still the object the client holds, kept or refilled.
          size_t same = 0;
          for (const auto& entry : ShownObjects(*view_)) {
            const auto old = objects.find(entry.first);
            if (old == objects.end()) continue;
            EXPECT_EQ(entry.second, old->second) << entry.first;
            ++same;
          }
          EXPECT_GE(same, objects.size() / 2);
          size_t changed = 0;
          for (const auto& entry : HeldGroups(*view_)) {
            const auto old = before.find(entry.first);
            ASSERT_NE(old, before.end()) << "a new group " << entry.first;
            const std::vector<std::string>& lines = after.GroupSpaces().at(entry.first);
            const std::vector<std::string>& was = shown.at(entry.first);
            const bool whole = entry.second == old->second;
            SCOPED_TRACE("group " + entry.second.type + " " + entry.first);
            if (entry.second.type == Zoapi::SchemeNames::kLdm) {
              EXPECT_FALSE(whole);
            } else if (lines == was) {
              if (!remakesEveryDisk) EXPECT_TRUE(whole);
              keptWhole += whole ? 1 : 0;
            } else if (Records(lines) != Records(was)) {
              EXPECT_FALSE(whole);
              ++changed;
            }
          }
          // A command that changes a record changes it on one disk alone.
          EXPECT_LE(changed, 1u);
        });
    // The other table disk's group and the dynamic disks' tables at least.
    if (!remakesEveryDisk) EXPECT_GE(keptWhole, 2u);
    view_.reset();
  }
}

// A platform volume whose copies for later stages keep its texts.
class NamedVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  Fdisk::Volume* Clone() const override {
    NamedVolume* copy = new NamedVolume(GetSimpleDisk());
    copy->GetProperties() = GetProperties();
    return copy;
  }
};

// The platform volume's texts are no part of the table entry: a volume on
// a disk no command touched shows the texts its platform volume has now.
TEST_F(ViewKeepsUnchangedVolumes, AnUntouchedVolumeShowsItsPlatformVolumesTextsAsTheyAreNow) {
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  const shared_ptr<Zoapi::BasicVolume> primary = FirstVolume(*view_, Zoapi::SchemeNames::kMbr, 2048);
  ASSERT_TRUE(primary);
  const Fdisk::ObjectHandle handle =
      Zoapi::GetCurrentSymbolMapping(view_->GetStoredCommands()).FindObject(primary->GetSymbol());
  const auto portionNow = [&]() {
    const auto stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Zoapi::GetCurrentStage(view_->GetStoredCommands()));
    const Fdisk::WiseObject<Fdisk::ComputerImpl> computer =
        stage ? stage->GetLocalComputerImpl().Lock() : Fdisk::WiseObject<Fdisk::ComputerImpl>();
    return computer ? computer->FindPortion(handle).Lock() : Fdisk::WiseObject<Fdisk::PortionImpl>();
  };
  const Fdisk::WiseObject<Fdisk::PortionImpl> loaded = portionNow();
  ASSERT_TRUE(loaded);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk = loaded->Open(false);
  const Fdisk::WiseObject<Fdisk::Volume> platform(new NamedVolume(Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)));
  loaded->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(platform));
  // The texts as the platform volume holds them, and as the volume shows
  // them: a text missing or of another type leaves it and those after it
  // empty.
  struct Texts {
    const char* name;
    std::function<void(Fdisk::NamedVars::VarContainer&)> set;
    std::string description;
    std::u16string physicalName;
  };
  using Bag = Fdisk::NamedVars::VarContainer;
  const auto both = [](const std::string& description, const std::u16string& name) {
    return [=](Bag& bag) {
      (void)bag.Set(Fdisk::VolumeKeys::kDescription, description);
      (void)bag.Set(Fdisk::VolumeKeys::kPhysicalName, name);
    };
  };
  const std::vector<Texts> texts = {
      {"named at first", both("named at first", u"First"), "named at first", u"First"},
      {"renamed meanwhile", both("renamed meanwhile", u"Renamed"), "renamed meanwhile", u"Renamed"},
      {"its name gone", [](Bag& bag) { (void)bag.Erase(Fdisk::VolumeKeys::kPhysicalName.name); },
       "renamed meanwhile", u""},
      {"named again", both("named again", u"Again"), "named again", u"Again"},
      {"its name alone changed", [](Bag& bag) { (void)bag.Set(Fdisk::VolumeKeys::kPhysicalName, u"Alone"); },
       "named again", u"Alone"},
      {"its description alone changed",
       [](Bag& bag) { (void)bag.Set(Fdisk::VolumeKeys::kDescription, std::string("described alone")); },
       "described alone", u"Alone"},
      {"its description of another type",
       [](Bag& bag) {
         (void)bag.Set(Fdisk::NamedVars::VarKey<std::u16string>(Fdisk::VolumeKeys::kDescription.name), u"wide");
       },
       "", u""},
      {"its description gone", [](Bag& bag) { (void)bag.Erase(Fdisk::VolumeKeys::kDescription.name); }, "", u""},
      {"named at last", both("named at last", u"Last"), "named at last", u"Last"},
  };
  for (const Texts& text : texts) {
    SCOPED_TRACE(text.name);
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = portionNow();
    ASSERT_TRUE(portion);
    const Fdisk::WiseObject<Fdisk::Volume> bound = portion->GetVolume().Lock();
    ASSERT_TRUE(bound);
    text.set(bound->GetProperties());
    const Zoapi::CommandPtr command = Cases()[4].make(*view_);
    ASSERT_TRUE(command);
    const Common::Error applied = CommitTesting::ErrorOf([&] { view_->ApplyCommand(command); });
    ASSERT_EQ(applied.Code(), 0u) << Fdisk::Log::ErrorToString(applied);
    EXPECT_EQ(primary->GetDescription(), text.description);
    EXPECT_EQ(primary->GetPhysicalName(), text.physicalName);
    const shared_ptr<Zoapi::View> fresh =
        Zoapi::Executor::GetInstance()->BuildView(false, view_->GetStoredCommandList());
    EXPECT_EQ(ViewDump(*view_).Lines(), ViewDump(*fresh).Lines());
  }
}

// Mount points by where a portion lies: every volume the load showed gets
// a drive letter (from C on) and a folder; a portion made later gets none.
// The stage copies share the storage, so every later stage answers alike.
class PointsByPlace : public Fdisk::MountPointStorage {
 public:
  using Place = std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>;
  static Place PlaceOf(const Fdisk::PortionImpl& portion) {
    Place place;
    for (const Fdisk::Platform::DiskRange& range : portion.GetExtents())
      place.emplace_back(range.GetDisk(), range.GetBegin(), range.GetEnd());
    return place;
  }
  void Give(const Fdisk::PortionImpl& portion) {
    const char16_t letter = static_cast<char16_t>(u'C' + points_.size());
    points_[PlaceOf(portion)] = {Fdisk::MountPoint(std::u16string{letter, u':', u'\\'}),
                                 Fdisk::MountPoint(std::u16string(u"C:\\mnt\\") + letter + u"\\")};
  }
  bool GetMountPoints(const Fdisk::PortionImpl& portion, std::set<Fdisk::MountPoint>& points) const override {
    const auto found = points_.find(PlaceOf(portion));
    if (found == points_.end()) return false;
    points = found->second;
    return true;
  }
  Fdisk::MountPointStorage* Clone() const override { return new PointsByPlace(*this); }

 private:
  std::map<Place, std::set<Fdisk::MountPoint>> points_;
};

std::string Text(const std::set<Fdisk::MountPoint>& points) {
  std::string text;
  for (const Fdisk::MountPoint& point : points) text += Text(point.GetText()) + ";";
  return text;
}

// Every system of the view with its free letters, its boot and system
// volumes and each volume's entry: one line per system and volume.
std::vector<std::string> SystemEntries(const Zoapi::View& view) {
  std::vector<std::string> lines;
  const auto computer = view.GetLocalComputer();
  if (!computer) return lines;
  for (auto systems = computer->GetOperatingSystems(); systems.IsValid(); systems.Next()) {
    const Zoapi::OperatingSystem& system = *systems.Current();
    const auto symbol = [](const boost::shared_ptr<const Zoapi::Volume>& volume) {
      return volume ? Text(volume->GetSymbol()) : std::string("-");
    };
    lines.push_back("system " + Text(system.GetSymbol()) + " free=" + Text(system.GetFreeLetters()) +
                    " boot=" + symbol(system.GetBootVolume()) + " system=" + symbol(system.GetSystemVolume()));
    for (auto spaces = computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const auto volume = boost::dynamic_pointer_cast<const Zoapi::Volume>(spaces.Current());
      if (!volume) continue;
      const Zoapi::OperatingSystem::MountInfo info = system.GetMountInfo(*volume);
      lines.push_back("  volume " + Text(volume->GetSymbol()) + " points=" + Text(info.GetMountPoints()) +
                      " letter=" + std::to_string(info.GetLetter()) + " name=" + Text(info.GetPhysicalName()));
    }
  }
  return lines;
}

// What the engine's systems of the view's current stage say of the same
// volumes: their own mount points and free letters, the volume's own name.
std::vector<std::string> EngineSystemEntries(const Zoapi::View& view) {
  std::vector<std::string> lines;
  const auto stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Zoapi::GetCurrentStage(view.GetStoredCommands()));
  const Zoapi::SymbolMapping& mapping = Zoapi::GetCurrentSymbolMapping(view.GetStoredCommands());
  const Fdisk::WiseObject<Fdisk::ComputerImpl> engine = stage->GetLocalComputerImpl().Lock();
  const auto computer = view.GetLocalComputer();
  if (!engine || !computer) return lines;
  std::map<Fdisk::ObjectHandle, Fdisk::WiseObject<Fdisk::PortionImpl>> portions;
  for (const auto& entry : engine->GetPortions())
    if (const auto portion = entry.second.Lock()) portions[portion->GetHandle()] = portion;
  const auto volumeOf = [&](const Fdisk::WiseObject<Fdisk::PortionImpl>& portion) {
    if (!portion) return std::string("-");
    for (auto spaces = computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next())
      if (boost::dynamic_pointer_cast<const Zoapi::Volume>(spaces.Current()) &&
          mapping.FindObject(spaces.Current()->GetSymbol()) == portion->GetHandle())
        return Text(spaces.Current()->GetSymbol());
    return std::string("?");
  };
  for (auto systems = computer->GetOperatingSystems(); systems.IsValid(); systems.Next()) {
    const Zoapi::OperatingSystem& shown = *systems.Current();
    Fdisk::WiseObject<Fdisk::OperatingSystemImpl> system;
    for (const auto& entry : engine->GetOSManagerImpl().GetOperatingSystemImpls())
      if (const auto candidate = entry.second.Lock())
        if (candidate->GetHandle() == mapping.FindObject(shown.GetSymbol())) system = candidate;
    if (!system) {
      lines.push_back("no engine system for " + Text(shown.GetSymbol()));
      continue;
    }
    lines.push_back("system " + Text(shown.GetSymbol()) + " free=" + Text(system->GetFreeLetters()) +
                    " boot=" + volumeOf(system->GetBootPortion()) + " system=" + volumeOf(system->GetSystemPortion()));
    for (auto spaces = computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      const auto volume = boost::dynamic_pointer_cast<const Zoapi::Volume>(spaces.Current());
      if (!volume) continue;
      const auto found = portions.find(mapping.FindObject(volume->GetSymbol()));
      std::set<Fdisk::MountPoint> points;
      std::u16string name;
      if (found != portions.end()) {
        points = system->GetMountPoints(*found->second);
        if (found->second->HasVolume())
          name = found->second->GetVolumeProperties().GetOr(Fdisk::VolumeKeys::kPhysicalName, std::u16string());
      }
      const std::string letter = points.empty() || points.begin()->GetText().size() != 3
                                     ? "0"
                                     : std::to_string(static_cast<int>(points.begin()->GetText()[0]));
      lines.push_back("  volume " + Text(volume->GetSymbol()) + " points=" + Text(points) + " letter=" + letter +
                      " name=" + Text(name));
    }
  }
  return lines;
}

// The systems' entries after each kind of command: each volume's mount
// points and name, the free letters and the boot and system volumes are
// what the engine's systems say of the stage the command left, and what a
// fresh build of that stage shows; a deleted volume's letter is free again.
TEST_F(ViewAfterQueuedCommands, TheSystemsEntriesAfterEachKindOfCommandAreWhatTheEnginesSystemsSay) {
  for (const QueuedCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    const auto current =
        Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Zoapi::GetCurrentStage(view_->GetStoredCommands()));
    ASSERT_TRUE(current);
    const Fdisk::WiseObject<Fdisk::ComputerImpl> engine = current->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(engine);
    const Fdisk::WiseObject<PointsByPlace> storage(new PointsByPlace());
    for (const auto& entry : engine->GetPortions())
      if (const auto portion = entry.second.Lock())
        if (!portion->IsFree()) storage->Give(*portion);
    size_t systems = 0;
    for (const auto& entry : engine->GetOSManagerImpl().GetOperatingSystemImpls())
      if (const auto system = entry.second.Lock()) {
        system->SetMountPointStorage(Fdisk::WiseObject<Fdisk::MountPointStorage>(storage));
        ++systems;
      }
    ASSERT_GT(systems, 0u);
    // The load's view was built before the storage: a build of the same
    // stage reads it.
    const std::vector<std::string> before =
        SystemEntries(*Zoapi::Executor::GetInstance()->BuildView(false, view_->GetStoredCommandList()));
    EXPECT_EQ(before, EngineSystemEntries(*view_));
    const Zoapi::CommandPtr command = c.make(*view_);
    ASSERT_TRUE(command);
    view_->ApplyCommand(command);
    const std::vector<std::string> after = SystemEntries(*view_);
    EXPECT_EQ(after, EngineSystemEntries(*view_));
    EXPECT_EQ(after, SystemEntries(*Zoapi::Executor::GetInstance()->BuildView(false, view_->GetStoredCommandList())));
    if (std::string(c.name).compare(0, 6, "delete") == 0) EXPECT_NE(after, before);
    view_.reset();
  }
}

}  // namespace
