// The stage's identifier table over whole layouts: every object's answer
// (its text, or the error its question raises) is the same whether the
// question is asked alone, which builds the table anew, or inside a batch
// of questions that shares the stage's kept table; and no batch answers
// from a table of an earlier state of the model once the stage has been
// told of the change, as the engine's runs and refreshes tell it.
#include "engine/core/external_identifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/core/persistent_id_object.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/os_manager.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"

namespace {

using Fakes::Extent;
using Fakes::FakeComputer;
using Fakes::FakeGptGroup;
using Fakes::FakeGptLocation;
using Fakes::FakeLdmGroup;
using Fakes::FakeMbrLocation;
using Fakes::FakeMdLocation;
using Fakes::FakeMissingDevice;
using Fakes::FakeOperatingSystem;
using Fakes::FakeRaidDevice;
using Fakes::GuidOf;
using Fakes::LayoutBuilder;
using Fdisk::WiseObject;
namespace Keys = Fdisk::DiskKeys;

// A computer whose name can change under the model, as a rename does.
class NamedComputer : public FakeComputer {
 public:
  NamedComputer(Fdisk::StageImpl* stage, const std::u16string& initial) : FakeComputer(stage), name(initial) {}
  std::u16string GetName() const override { return name; }
  std::u16string name;
};

// What one object answers: its text, or the code of the error it raises.
std::string Answer(const std::function<std::string()>& ask) {
  try {
    return "text:" + ask();
  } catch (const Fdisk::Error& error) {
    return "error:" + std::to_string(error.Code());
  }
}

struct Layout {
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<NamedComputer> computer{new NamedComputer(stage.get(), u"host01")};
  LayoutBuilder build{*computer};
  // Every object of the layout by a name of the test's own.
  std::vector<std::pair<std::string, std::function<std::string()>>> objects;
  std::map<std::string, WiseObject<Fdisk::DiskImpl>> disks;
  std::map<std::string, WiseObject<Fdisk::PortionImpl>> portions;

  Layout() {
    stage->local = computer;
    Track("computer", computer);
  }
  // Devices also as a disk numbering asks them: as a device's question.
  struct DeviceQuestion {
    std::string first;
    uint32_t id;
    std::function<std::string()> second;
  };
  std::vector<DeviceQuestion> devices;

  template <class T>
  void Track(const std::string& name, const WiseObject<T>& object) {
    objects.emplace_back(name, [object] { return object->GetPersistentID(); });
    if (dynamic_cast<const Fdisk::DeviceImpl*>(object.get()) != nullptr ||
        dynamic_cast<const Fdisk::DiskImpl*>(object.get()) != nullptr)
      devices.push_back({name, object->GetId().GetNumber(), [object] { return object->GetDevicePersistentID(); }});
  }
  WiseObject<Fdisk::DiskImpl> AddDisk(const std::string& name, const std::string& signature, uint64_t size,
                                      uint32_t order) {
    auto disk = build.Disk();
    if (!signature.empty()) disk->GetProperties().Set(Keys::kSignature, signature);
    if (size != 0) disk->GetProperties().Set(Keys::kSize, size);
    if (order != 0) disk->GetProperties().Set(Keys::kDiskOrderNumber, order);
    disks[name] = disk;
    Track(name, disk);
    return disk;
  }
  template <class L>
  WiseObject<Fdisk::PortionImpl> AddPortion(const std::string& name, const Fdisk::ObjectHandle& device,
                                            uint64_t start, uint64_t size) {
    auto portion = build.Portion(new L({Extent(device, start, size)}));
    portions[name] = portion;
    Track(name, portion);
    return portion;
  }

  // Each object's answer, asked one by one outside any batch.
  std::vector<std::string> AskAlone() const {
    std::vector<std::string> answers;
    for (const auto& object : objects) answers.push_back(object.first + " " + Answer(object.second));
    return answers;
  }
  // The same questions inside one batch, the last object first and each
  // one twice, so that the shared table serves every question.
  std::vector<std::string> AskInBatch() const {
    const Fdisk::ExtIdQueryBatch batch;
    std::vector<std::string> answers(objects.size());
    for (size_t i = objects.size(); i-- > 0;) answers[i] = objects[i].first + " " + Answer(objects[i].second);
    for (size_t i = 0; i < objects.size(); ++i)
      EXPECT_EQ(answers[i], objects[i].first + " " + Answer(objects[i].second));
    return answers;
  }
};

// The devices' answers asked as devices' questions in one batch that asks
// nothing else, and then again after every object was asked the usual way.
std::vector<std::string> AskDevicesInBatch(const Layout& l) {
  const Fdisk::ExtIdQueryBatch batch;
  std::vector<std::string> answers;
  for (const auto& device : l.devices) answers.push_back(device.first + " " + Answer(device.second));
  for (const auto& object : l.objects) (void)Answer(object.second);
  for (size_t i = 0; i < l.devices.size(); ++i)
    EXPECT_EQ(answers[i], l.devices[i].first + " " + Answer(l.devices[i].second));
  return answers;
}

// What a device's question should answer: what the question alone answers,
// except where the whole table fails on a clash of texts beyond the devices
// (two portions of one text): the devices' own pass still gives theirs.
std::vector<std::string> DeviceAnswersExpected(const Layout& l, const std::vector<std::string>& alone) {
  std::map<std::string, std::string> byName;
  for (size_t i = 0; i < l.objects.size(); ++i) byName[l.objects[i].first] = alone[i];
  const std::string clash = "error:" + std::to_string(0x101C04);
  Fdisk::ExtIdMap own;
  bool devicesPass = true;
  try {
    own = Fdisk::BuildComputerExtIds(*l.computer, Fdisk::ExtIdDevices);
  } catch (const Fdisk::Error&) {
    devicesPass = false;
  }
  std::vector<std::string> expected;
  for (const auto& device : l.devices) {
    std::string answer = byName.at(device.first);
    if (devicesPass && answer == device.first + " " + clash && own.count(device.id) != 0)
      answer = device.first + " text:" + own.at(device.id);
    expected.push_back(answer);
  }
  return expected;
}

// The layouts: a dos disk with logicals, a GPT disk, clones that share a
// signature, an md array over two disks, a dynamic group whose member is
// missing, disks without any signature, and texts that clash.
void DosWithLogicals(Layout& l) {
  auto disk = l.AddDisk("dos", "1234ABCD", 2097152, 1);
  l.Track("mbr-group", l.build.Group(new Fdisk::MbrGroupImpl(), l.build.DevicesOf({disk->GetId()})));
  l.AddPortion<FakeMbrLocation>("primary", disk->GetHandle(), 2048, 8192);
  auto extended = l.AddPortion<FakeMbrLocation>("extended", disk->GetHandle(), 10240, 40960);
  for (int i = 0; i < 4; ++i)
    l.AddPortion<FakeMbrLocation>("logical" + std::to_string(i), disk->GetHandle(), 12288 + 8192 * i, 4096);
  l.Track("windows", l.build.System(new FakeOperatingSystem(l.computer.get(), 17, u"\\Windows", extended)));
  l.Track("linux", l.build.System(new FakeOperatingSystem(l.computer.get(), 33)));
}

void Gpt(Layout& l) {
  auto disk = l.AddDisk("gpt", "6B1F3C2A-9D4E-4F10-8A2B-3C4D5E6F7081", 4194304, 2);
  l.Track("gpt-group", l.build.Group(new FakeGptGroup(GuidOf("6B1F3C2A-9D4E-4F10-8A2B-3C4D5E6F7081")),
                                     l.build.DevicesOf({disk->GetId()})));
  for (int i = 0; i < 5; ++i)
    l.AddPortion<FakeGptLocation>("part" + std::to_string(i), disk->GetHandle(), 2048 + 4096 * i, 4096);
}

void EqualSignatures(Layout& l) {
  for (int i = 0; i < 3; ++i) {
    auto disk = l.AddDisk("clone" + std::to_string(i), "CAFEF00D", 1048576, 3 + i);
    l.AddPortion<FakeMbrLocation>("clone-part" + std::to_string(i), disk->GetHandle(), 2048, 2048);
  }
  l.AddDisk("other", "0BADF00D", 1048576, 9);
}

void MdRaid(Layout& l) {
  auto first = l.AddDisk("member0", "11111111", 1048576, 1);
  auto second = l.AddDisk("member1", "22222222", 1048576, 2);
  l.AddPortion<FakeMbrLocation>("member-part0", first->GetHandle(), 2048, 65536);
  l.AddPortion<FakeMbrLocation>("member-part1", second->GetHandle(), 2048, 65536);
  auto raid = l.build.Device(new FakeRaidDevice(
      l.computer.get(), {Extent(first->GetHandle(), 2048, 65536), Extent(second->GetHandle(), 2048, 65536)}));
  l.Track("raid", raid);
  l.AddPortion<FakeMdLocation>("array", raid->GetHandle(), 0, 131072);
}

void DynamicWithMissingMember(Layout& l) {
  auto missing = l.build.Device(
      new FakeMissingDevice(l.computer.get(), 16, GuidOf("0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0")));
  l.Track("missing", missing);
  l.Track("ldm-group", l.build.Group(new FakeLdmGroup(GuidOf("C1D2E3F4-A5B6-C7D8-E9FA-0B1C2D3E4F5A")),
                                     l.build.DevicesOf({missing->GetId()})));
}

void EmptyDisks(Layout& l) {
  l.AddDisk("bare", "", 0, 0);
  l.AddDisk("sized-a", "", 65536, 4);
  l.AddDisk("sized-b", "", 65536, 2);
  l.AddDisk("sized-c", "", 131072, 4);
}

void ClashingTexts(Layout& l) {
  auto disk = l.AddDisk("disk", "ABABABAB", 1048576, 1);
  l.AddPortion<FakeMbrLocation>("first", disk->GetHandle(), 2048, 2048);
  l.AddPortion<FakeMbrLocation>("twin", disk->GetHandle(), 2048, 2048);
}

struct LayoutCase {
  const char* name;
  void (*make)(Layout&);
};

const LayoutCase kLayouts[] = {
    {"dos with logicals", DosWithLogicals},
    {"gpt", Gpt},
    {"equal signatures", EqualSignatures},
    {"md raid", MdRaid},
    {"missing member", DynamicWithMissingMember},
    {"empty disks", EmptyDisks},
    {"clashing texts", ClashingTexts},
    {"everything on one computer",
     [](Layout& l) {
       DosWithLogicals(l);
       Gpt(l);
       EqualSignatures(l);
       MdRaid(l);
       DynamicWithMissingMember(l);
       EmptyDisks(l);
     }},
};

// The changes: each touches something a text is made of.
struct ChangeCase {
  const char* name;
  void (*change)(Layout&);
};

// A change made as the engine makes one: inside a scope the stage notes.
void Change(Layout& l, const ChangeCase& change) {
  const Fdisk::StageImpl::ModelChangeScope scope(*l.stage);
  change.change(l);
}

// The first disk by name that has a signature, else the first one; a
// layout without disks gets one.
WiseObject<Fdisk::DiskImpl> FirstDisk(Layout& l) {
  if (l.disks.empty()) l.AddDisk("added", "", 4096, 1);
  for (const auto& disk : l.disks)
    if (disk.second->GetProperties().Has(Keys::kSignature)) return disk.second;
  return l.disks.begin()->second;
}

// The first disk known by its size and index; a layout without one gets one.
WiseObject<Fdisk::DiskImpl> SizedDisk(Layout& l) {
  for (const auto& disk : l.disks)
    if (!disk.second->GetProperties().Has(Keys::kSignature) && disk.second->GetProperties().Has(Keys::kSize))
      return disk.second;
  return l.AddDisk("added-sized", "", 4096, 1);
}

const ChangeCase kChanges[] = {
    {"create a portion",
     [](Layout& l) { l.AddPortion<FakeMbrLocation>("created", FirstDisk(l)->GetHandle(), 900000, 2048); }},
    {"create a disk", [](Layout& l) { l.AddDisk("created-disk", "CAFEF00D", 1048576, 12); }},
    {"delete a portion's place",
     [](Layout& l) {
       if (!l.portions.empty()) l.portions.rbegin()->second->SetLocation(std::unique_ptr<Fdisk::LocationImpl>());
     }},
    {"resize a portion",
     [](Layout& l) {
       if (l.portions.empty()) return;
       auto portion = l.portions.begin()->second;
       const Fdisk::LocationCommonData extent = portion->GetLocation()->GetCommonData().front();
       portion->SetLocation(std::unique_ptr<Fdisk::LocationImpl>(
           new FakeMbrLocation({Extent(extent.device, extent.start, extent.size + 2048)})));
     }},
    {"move a portion",
     [](Layout& l) {
       if (l.portions.empty()) return;
       auto portion = std::next(l.portions.begin(), l.portions.size() > 1 ? 1 : 0)->second;
       const Fdisk::LocationCommonData extent = portion->GetLocation()->GetCommonData().front();
       portion->SetLocation(std::unique_ptr<Fdisk::LocationImpl>(
           new FakeMbrLocation({Extent(extent.device, extent.start + 1000000, extent.size)})));
     }},
    {"retype a portion",
     [](Layout& l) {
       if (l.portions.empty()) return;
       auto portion = l.portions.begin()->second;
       const Fdisk::LocationCommonData extent = portion->GetLocation()->GetCommonData().front();
       portion->SetLocation(std::unique_ptr<Fdisk::LocationImpl>(
           new FakeGptLocation({Extent(extent.device, extent.start, extent.size)})));
     }},
    {"make a twin of a portion",
     [](Layout& l) {
       if (l.portions.empty()) return;
       l.portions["twin-made"] = l.build.Portion(l.portions.begin()->second->GetLocation()->Clone().release());
       l.Track("twin-made", l.portions["twin-made"]);
     }},
    {"set a signature", [](Layout& l) { FirstDisk(l)->GetProperties().Set(Keys::kSignature, std::string("77777777")); }},
    {"refuse a signature", [](Layout& l) { FirstDisk(l)->GetProperties().Set(Keys::kDoNotFixSignature, true); }},
    {"rename the computer", [](Layout& l) { l.computer->name = u"host02"; }},
    {"change a size", [](Layout& l) { SizedDisk(l)->GetProperties().Set(Keys::kSize, uint64_t{8192}); }},
    {"change an order number",
     [](Layout& l) {
       for (auto& disk : l.disks) disk.second->GetProperties().Set(Keys::kDiskOrderNumber, uint32_t{40});
     }},
};

TEST(ExternalIdentifierTables, ABatchAnswersWhatEachQuestionAloneAnswersBeforeAndAfterEveryChange) {
  for (const LayoutCase& layout : kLayouts) {
    for (const ChangeCase& change : kChanges) {
      SCOPED_TRACE(std::string(layout.name) + " / " + change.name);
      Layout l;
      layout.make(l);
      const std::vector<std::string> before = l.AskAlone();
      EXPECT_EQ(l.AskInBatch(), before);
      // A device's question asked first in a batch is answered from the
      // devices' own pass; asked after the rest, from the whole table.
      EXPECT_FALSE(l.devices.empty());
      EXPECT_EQ(AskDevicesInBatch(l), DeviceAnswersExpected(l, before));

      Change(l, change);
      const std::vector<std::string> after = l.AskAlone();
      EXPECT_EQ(l.AskInBatch(), after);
      EXPECT_EQ(AskDevicesInBatch(l), DeviceAnswersExpected(l, after));
      // Outside a batch it is a question alone.
      for (const auto& device : l.devices)
        for (const auto& object : l.objects)
          if (object.first == device.first) EXPECT_EQ(Answer(device.second), Answer(object.second));
    }
  }
  // The one departure: two portions of one text fail the whole table, and
  // the disk they lie on still answers as a device.
  Layout clash;
  ClashingTexts(clash);
  const Fdisk::ExtIdQueryBatch batch;
  EXPECT_EQ(Answer(clash.objects[1].second), "error:" + std::to_string(0x101C04));
  EXPECT_EQ(Answer(clash.devices.at(0).second), "text:marker=( host01 ) item={ type=[ disk ] serial=[ ABABABAB ] }");
}

TEST(ExternalIdentifierTables, TextsTakenFromAnEarlierBuildAreThoseAFreshBuildWrites) {
  // Every layout, then every change: what a build answers with the texts
  // of the build before it at hand equals what it answers with none.
  for (const LayoutCase& layout : kLayouts) {
    for (const ChangeCase& change : kChanges) {
      SCOPED_TRACE(std::string(layout.name) + " / " + change.name);
      Layout l;
      layout.make(l);
      Fdisk::ForgetEarlierPortionTexts();
      const std::vector<std::string> first = l.AskInBatch();
      EXPECT_EQ(l.AskInBatch(), first);
      Fdisk::ForgetEarlierPortionTexts();
      EXPECT_EQ(l.AskInBatch(), first);

      (void)l.AskAlone();
      Change(l, change);
      const std::vector<std::string> taken = l.AskAlone();
      Fdisk::ForgetEarlierPortionTexts();
      EXPECT_EQ(l.AskAlone(), taken);
    }
  }
}

// A portion's text as the format writes it from its own location: the
// scheme's bit, then each extent with the text of the disk it lies on;
// empty for a portion off the layout's disks or without a place.
std::string PortionTextFromItsParts(Layout& l, const Fdisk::PortionImpl& portion) {
  const Fdisk::LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return std::string();
  const std::string computer = l.computer->GetPersistentID();
  const std::string marker = computer.substr(0, computer.find("item="));
  const char* ps = dynamic_cast<const Fdisk::GptLocation*>(location) != nullptr   ? "8"
                   : dynamic_cast<const Fdisk::MbrLocation*>(location) != nullptr ? "2"
                                                                                   : nullptr;
  if (ps == nullptr) return std::string();
  const std::list<Fdisk::LocationCommonData> extents = location->GetCommonData();
  std::string text = marker + "item={ type=[ portion ] ps=[ " + ps + " ] subs_count=[ " +
                     std::to_string(extents.size()) + " ] ";
  for (const Fdisk::LocationCommonData& extent : extents) {
    std::string device;
    for (const auto& disk : l.disks)
      if (disk.second->GetHandle() == extent.device) device = disk.second->GetPersistentID().substr(marker.size());
    if (device.empty()) return std::string();
    text += "sub=[ device=[ " + device + " ] start=[ " + std::to_string(extent.start) + " ] size=[ " +
            std::to_string(extent.size) + " ] ] ";
  }
  return text + "}";
}

TEST(ExternalIdentifierTables, EachPortionsTextNamesTheDiskItLiesOnAfterEveryChange) {
  // Portions of several disks follow each other in the table, and a build
  // takes most texts from the one before: each text still names its own
  // disk, extents and scheme, as written from the portion alone.
  size_t checked = 0;
  for (const LayoutCase& layout : kLayouts) {
    for (const ChangeCase& change : kChanges) {
      SCOPED_TRACE(std::string(layout.name) + " / " + change.name);
      Layout l;
      layout.make(l);
      l.AddPortion<FakeGptLocation>("last", FirstDisk(l)->GetHandle(), 800000, 4096);
      (void)l.AskAlone();
      Change(l, change);
      const Fdisk::ExtIdQueryBatch batch;
      for (const auto& portion : l.portions) {
        std::string expected;
        std::string answer;
        try {
          expected = PortionTextFromItsParts(l, *portion.second);
          answer = portion.second->GetPersistentID();
        } catch (const Fdisk::Error&) {
          continue;  // a layout whose texts clash answers nothing
        }
        if (expected.empty()) continue;
        EXPECT_EQ(answer, expected) << portion.first;
        ++checked;
      }
    }
  }
  // Most layouts answer after most changes; a clash answers nothing.
  EXPECT_GT(checked, 200u);
}

TEST(ExternalIdentifierTables, EveryChangeKindChangesSomeAnswerOfTheWholeLayout) {
  // Without this the comparison above would not tell a stale table apart.
  for (const ChangeCase& change : kChanges) {
    SCOPED_TRACE(change.name);
    Layout l;
    kLayouts[7].make(l);
    const std::vector<std::string> before = l.AskInBatch();
    Change(l, change);
    EXPECT_NE(l.AskInBatch(), before);
  }
}

TEST(ExternalIdentifierTables, TheTablesAnswersAreTheFullBuildsAndClashesFailAlike) {
  Layout l;
  kLayouts[7].make(l);
  const Fdisk::ExtIdMap table = Fdisk::BuildStageExtIds(*l.stage);
  {
    const Fdisk::ExtIdQueryBatch batch;
    for (const auto& entry : table)
      EXPECT_EQ(Fdisk::MakeExternalIdentifier(l.stage.get(), Fdisk::InternalID(entry.first)), entry.second);
    EXPECT_EQ(Fdisk::MakeExternalIdentifier(l.stage.get(), Fdisk::NewInternalID()), "");
  }
  Layout clash;
  ClashingTexts(clash);
  const Fdisk::ExtIdQueryBatch batch;
  for (const std::string& answer : clash.AskInBatch()) EXPECT_NE(answer.find("error:" + std::to_string(0x101C04)), std::string::npos);
}

// Two computers, each with its disks and portions: the kept table answers
// every object as the stage's whole map holds it, each with the marker of
// its own computer, whichever is asked first.
TEST(ExternalIdentifierTables, EveryComputersObjectsAreAnsweredWithTheirOwnComputersMarker) {
  for (const bool portionFirst : {false, true}) {
    SCOPED_TRACE(portionFirst ? "a foreign portion asked first" : "a local disk asked first");
    Layout l;
    DosWithLogicals(l);
    EmptyDisks(l);
    WiseObject<NamedComputer> foreign(new NamedComputer(l.stage.get(), u"host02"));
    l.stage->Foreign()[foreign->GetId()] = foreign;
    LayoutBuilder other(*foreign);
    auto disk = other.Disk();
    disk->GetProperties().Set(Keys::kSize, uint64_t{65536});
    disk->GetProperties().Set(Keys::kDiskOrderNumber, uint32_t{4});
    std::vector<WiseObject<Fdisk::PortionImpl>> portions;
    for (int i = 0; i < 3; ++i)
      portions.push_back(other.Portion(new FakeGptLocation({Extent(disk->GetHandle(), 2048 + 4096 * i, 4096)})));

    const Fdisk::ExtIdMap table = Fdisk::BuildStageExtIds(*l.stage);
    Fdisk::ExtIdMap merged = Fdisk::BuildComputerExtIds(*l.computer, Fdisk::ExtIdAll);
    for (const auto& entry : Fdisk::BuildComputerExtIds(*foreign, Fdisk::ExtIdAll)) merged.insert(entry);
    EXPECT_EQ(table, merged);
    ASSERT_EQ(table.count(portions[1]->GetId().GetNumber()), 1u);
    EXPECT_EQ(table.at(portions[1]->GetId().GetNumber()).rfind("marker=( host02 ) item={ type=[ portion ]", 0), 0u);

    const Fdisk::ExtIdQueryBatch batch;
    if (portionFirst)
      EXPECT_EQ(portions[2]->GetPersistentID(), table.at(portions[2]->GetId().GetNumber()));
    else
      EXPECT_EQ(l.disks.at("sized-a")->GetPersistentID(), table.at(l.disks.at("sized-a")->GetId().GetNumber()));
    for (const auto& entry : table)
      EXPECT_EQ(Fdisk::MakeExternalIdentifier(l.stage.get(), Fdisk::InternalID(entry.first)), entry.second);
    EXPECT_EQ(Fdisk::MakeExternalIdentifier(l.stage.get(), Fdisk::NewInternalID()), "");
  }
}

// A disk asked the usual way, and as a device's question (a disk numbering
// asks so): both keep and drop their tables alike.
struct DiskQuestion {
  const char* name;
  std::string (*ask)(const WiseObject<Fdisk::DiskImpl>&);
};
const DiskQuestion kDiskQuestions[] = {
    {"asked as any object", [](const WiseObject<Fdisk::DiskImpl>& disk) { return disk->GetPersistentID(); }},
    {"asked as a device", [](const WiseObject<Fdisk::DiskImpl>& disk) { return disk->GetDevicePersistentID(); }},
};

// The body once per kind of question, over a fresh layout of clones and
// their disk "other".
template <class Body>
void ForEachDiskQuestion(Body body) {
  for (const DiskQuestion& question : kDiskQuestions) {
    SCOPED_TRACE(question.name);
    Layout l;
    EqualSignatures(l);
    body(l, l.disks.at("other"), question.ask);
  }
}

TEST(ExternalIdentifierTables, AChangeTheStageIsToldOfDropsTheTableInsideABatch) {
  ForEachDiskQuestion([](Layout& l, const WiseObject<Fdisk::DiskImpl>& disk, const auto ask) {
    const Fdisk::ExtIdQueryBatch batch;
    const std::string before = ask(disk);
    disk->GetProperties().Set(Keys::kSignature, std::string("12121212"));
    EXPECT_EQ(ask(disk), before);  // inside a batch the model is taken as fixed
    l.stage->ResetOrdinals();
    EXPECT_EQ(ask(disk), "marker=( host01 ) item={ type=[ disk ] serial=[ 12121212 ] }");
    disk->GetProperties().Set(Keys::kSignature, std::string("34343434"));
    l.stage->NoteModelChange();
    EXPECT_EQ(ask(disk), "marker=( host01 ) item={ type=[ disk ] serial=[ 34343434 ] }");
  });
}

TEST(ExternalIdentifierTables, TheKeptTableOutlivesItsBatchUntilTheStageIsToldOfAChange) {
  ForEachDiskQuestion([](Layout& l, const WiseObject<Fdisk::DiskImpl>& disk, const auto ask) {
    const std::string before = "marker=( host01 ) item={ type=[ disk ] serial=[ 0BADF00D ] }";
    {
      const Fdisk::ExtIdQueryBatch batch;
      EXPECT_EQ(ask(disk), before);
    }
    // Changed behind the stage's back: a later batch takes the kept table
    // over, which is what spares the state a second build; a question asked
    // alone still builds anew.
    disk->GetProperties().Set(Keys::kSignature, std::string("12121212"));
    const std::string after = "marker=( host01 ) item={ type=[ disk ] serial=[ 12121212 ] }";
    {
      const Fdisk::ExtIdQueryBatch batch;
      EXPECT_EQ(ask(disk), before);
    }
    EXPECT_EQ(ask(disk), after);
    l.stage->NoteModelChange();
    {
      const Fdisk::ExtIdQueryBatch batch;
      EXPECT_EQ(ask(disk), after);
    }
  });
}

TEST(ExternalIdentifierTables, ATableBuiltWhileAChangeIsUnderWayServesOnlyItsOwnBatch) {
  ForEachDiskQuestion([](Layout& l, const WiseObject<Fdisk::DiskImpl>& disk, const auto ask) {
    const Fdisk::StageImpl::ModelChangeScope scope(*l.stage);
    {
      const Fdisk::ExtIdQueryBatch batch;
      EXPECT_EQ(ask(disk), "marker=( host01 ) item={ type=[ disk ] serial=[ 0BADF00D ] }");
    }
    // A run changes the model between two of its batches without a word.
    disk->GetProperties().Set(Keys::kSignature, std::string("56565656"));
    const Fdisk::ExtIdQueryBatch batch;
    EXPECT_EQ(ask(disk), "marker=( host01 ) item={ type=[ disk ] serial=[ 56565656 ] }");
  });
}

// A system whose root folder its manager's update moves, as a re-read of the
// disks does when it finds the installation elsewhere.
class MovableSystem : public FakeOperatingSystem {
 public:
  using FakeOperatingSystem::FakeOperatingSystem;
  std::u16string GetRootFolder() const override { return folder; }
  std::u16string folder = u"\\Windows";
};

class MovingManager : public Fdisk::OSManagerImpl {
 public:
  using Fdisk::OSManagerImpl::OSManagerImpl;
  void Update(uint32_t, const ReplacementMap&) override {
    if (system && !newFolder.empty()) system->folder = newFolder;
  }
  WiseObject<MovableSystem> system;
  std::u16string newFolder;
};

TEST(ExternalIdentifierTables, AnUpdateOfTheSystemsTellsTheStageOnlyWhenItChangedThem) {
  Layout l;
  auto disk = l.AddDisk("dos", "1234ABCD", 2097152, 1);
  auto portion = l.AddPortion<FakeMbrLocation>("primary", disk->GetHandle(), 2048, 8192);
  auto* manager = new MovingManager(l.computer.get());
  l.computer->SetOSManager(std::unique_ptr<Fdisk::OSManagerImpl>(manager));
  manager->system = WiseObject<MovableSystem>(new MovableSystem(l.computer.get(), 17, u"", portion));
  manager->AddOperatingSystem(WiseObject<Fdisk::OperatingSystemImpl>(manager->system));
  const auto ask = [&] {
    const Fdisk::ExtIdQueryBatch batch;
    return manager->system->GetPersistentID();
  };
  const std::string before = ask();
  EXPECT_NE(before.find("w00i00n00d00o00w00s00 ]"), std::string::npos) << before;

  const uint64_t generation = l.stage->GetModelGeneration();
  manager->UpdateNoted(0, {});
  EXPECT_EQ(l.stage->GetModelGeneration(), generation);  // the same systems: the kept table stays
  EXPECT_EQ(ask(), before);

  manager->newFolder = u"\\WinNT";
  manager->UpdateNoted(0, {});
  EXPECT_NE(l.stage->GetModelGeneration(), generation);
  const std::string after = ask();
  EXPECT_NE(after.find("w00i00n00n00t00 ]"), std::string::npos) << after;
  EXPECT_EQ(after, manager->system->GetPersistentID());
}

}  // namespace
