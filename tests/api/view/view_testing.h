#pragma once
// A view computer built by the creators over the local computer that the
// device-table stand-in serves from image files, and the real tools' view of
// the same images as plain lines to compare with.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "api/model/computer.h"
#include "api/model/disk_space_visitors.h"
#include "api/model/free_space.h"
#include "api/view/api_error.h"
#include "api/view/device_creators.h"
#include "api/view/os_creator.h"
#include "api/view/view_build_context.h"
#include "api/view/view_builder.h"
#include "api/view/view.h"
#include "api/view/view_construction.h"
#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/meskiv/meskiv.h"
#include "common/trace.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/process.h"

namespace ViewTesting {

// What the creators make of one engine computer, assembled as the driver
// does it.
struct Built {
  Zoapi::DeviceList devices;
  Zoapi::DiskGroupList groups;
  Zoapi::DiskList disks;
  Zoapi::OperatingSystemRecord systems;
  boost::shared_ptr<Zoapi::LocalComputer> computer;
};

inline Built BuildComputer(Zoapi::ViewBuildContext& context, Zoapi::ViewBuilderBase& builder,
                           const Fdisk::ComputerImpl& engine) {
  Built built;
  built.devices = Zoapi::CreateDevices(context, engine, builder);
  built.groups = Zoapi::CreateDiskGroups(context, engine, builder, built.devices);
  built.disks = Zoapi::SelectDisks(engine, built.devices);
  built.systems = Zoapi::OperatingSystemCreator::Create(context, engine, builder, built.groups, built.disks);
  built.computer =
      builder.CreateLocalComputer(context.GetSymbol(engine.GetHandle()), built.disks, built.groups, built.systems);
  Zoapi::BindDeviceSpaces(built.computer);
  Zoapi::SetOwners(built.disks, built.computer);
  Zoapi::SetOwners(built.groups, built.computer);
  Zoapi::SetOwners(built.systems.systems, built.computer);
  return built;
}

// An image of `bytes` at `path` partitioned by sfdisk reading `script`.
inline std::string SfdiskImage(const std::string& path, uint64_t bytes, const std::string& script) {
  PlatformTest::MakeSparse(path, bytes);
  const TestSupport::RunResult made =
      TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path}, script);
  EXPECT_EQ(made.status, 0) << made.err;
  return path;
}

// An image of `bytes` at `path` partitioned by sgdisk with `options`.
inline std::string SgdiskImage(const std::string& path, uint64_t bytes, const std::vector<std::string>& options) {
  PlatformTest::MakeSparse(path, bytes);
  std::vector<std::string> argv{PlatformTest::SbinTool("sgdisk")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  const TestSupport::RunResult made = TestSupport::RunProgram(argv);
  EXPECT_EQ(made.status, 0) << made.err;
  return path;
}

// Collects the API's debug entries while it lives; the threshold keeps
// them from the sinks.
class ApiDebugCapture {
 public:
  ApiDebugCapture() {
    Lines().clear();
    Common::SetBelowThresholdTap(&Tap);
  }
  ~ApiDebugCapture() { Common::SetBelowThresholdTap(nullptr); }
  const std::vector<std::u16string>& GetLines() const { return Lines(); }

 private:
  static std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> lines;
    return lines;
  }
  static void Tap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (level == Zoapi::kDebugLevel && component == Zoapi::kTraceComponent) Lines().push_back(text);
  }
};

// The sfdisk JSON of an image as one line per partition: start, size, the
// MBR type or the GPT type and unique GUIDs, and the name; extended
// containers are left out when `skipExtended`.
inline std::vector<std::string> SfdiskPartitions(const std::string& image, bool skipExtended) {
  static const char* const kScript =
      "import json, sys\n"
      "pt = json.loads(sys.stdin.read())['partitiontable']\n"
      "for p in pt.get('partitions', []):\n"
      "    t = p['type'].lower()\n"
      "    if sys.argv[1] == '1' and t in ('5', 'f', '85'):\n"
      "        continue\n"
      "    print(p['start'], p['size'], t, p.get('uuid', '').lower(), p.get('name', ''))\n";
  const TestSupport::RunResult json = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--json", image});
  EXPECT_EQ(json.status, 0) << json.err;
  const TestSupport::RunResult lines =
      TestSupport::RunProgram({"python3", "-c", kScript, skipExtended ? "1" : "0"}, json.out);
  EXPECT_EQ(lines.status, 0) << lines.err;
  std::vector<std::string> out;
  std::istringstream in(lines.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The free areas `sfdisk -F` reports: start and sector count.
inline std::vector<std::pair<uint64_t, uint64_t>> SfdiskFree(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-F", "-q", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    uint64_t start = 0, end = 0, sectors = 0;
    if (fields >> start >> end >> sectors) out.emplace_back(start, sectors);
  }
  return out;
}

inline std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

// The view's volumes of one group as sfdisk lines.
class VolumeLines : public Zoapi::DiskSpace::ConstLazyVisitor {
 public:
  using Zoapi::DiskSpace::ConstLazyVisitor::Visit;
  void Visit(const boost::shared_ptr<const Zoapi::MbrVolume>& volume) override {
    std::ostringstream line;
    line << volume->GetStart() << " " << volume->GetSize() << " " << std::hex << volume->GetPartitionType() << "  ";
    lines.push_back(line.str());
  }
  void Visit(const boost::shared_ptr<const Zoapi::GptVolume>& volume) override {
    std::ostringstream line;
    line << volume->GetStart() << " " << volume->GetSize() << " "
         << Lower(Common::Guid::ToString(volume->GetPartitionType())) << " "
         << Lower(Common::Guid::ToString(volume->GetPartitionId())) << " " << Narrow(volume->GetName());
    lines.push_back(line.str());
  }
  void Visit(const boost::shared_ptr<const Zoapi::FreeSpace>& space) override {
    for (auto pieces = space->GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
      free.emplace_back(pieces.Current()->GetStart(), pieces.Current()->GetSize());
  }

  std::vector<std::string> lines;
  std::vector<std::pair<uint64_t, uint64_t>> free;
};

// Every object of the view as one line of its symbol, its class and its
// extent (sizes, and the device pieces of a disk space), sorted: two views
// with the same lines show the same objects. A free space's symbol holds
// for one build only, so its line leaves it out.
inline std::vector<std::string> ObjectLines(const Zoapi::View& view) {
  std::vector<std::string> lines;
  const auto add = [&lines](const char* what, const auto& object, const std::string& extent) {
    const bool free = dynamic_cast<const Zoapi::FreeSpace*>(&object) != nullptr;
    lines.push_back(std::string(what) + " " + (free ? std::string("-") : Common::Guid::ToString(object.GetSymbol())) +
                    " " + typeid(object).name() + " " + extent);
  };
  for (auto computers = view.EnumerateComputers(); computers.IsValid(); computers.Next())
    add("computer", *computers.Current(), "");
  for (auto devices = view.EnumerateDevices(); devices.IsValid(); devices.Next())
    add("device", *devices.Current(), std::to_string(devices.Current()->GetSize()));
  for (auto groups = view.EnumerateDiskGroups(); groups.IsValid(); groups.Next()) add("group", *groups.Current(), "");
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    std::ostringstream extent;
    extent << spaces.Current()->GetSize();
    for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
      extent << " " << Common::Guid::ToString(pieces.Current()->GetSymbol()) << "@" << pieces.Current()->GetStart()
             << "+" << pieces.Current()->GetSize();
    add("space", *spaces.Current(), extent.str());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Serves one more 512-byte-sector image and fires the host services'
// snapshot event, which marks the master for a refresh.
inline void AddImageAndFireSnapshot(const std::string& image) {
  ASSERT_NE(HallornAddImage((image + " 512").c_str()), 0xFFFFFFFFu);
  frostap_message events[2] = {};
  events[0].type = 1;
  MeskivFireFrostapEvents(events);
}

// The disks of the view's local computer.
inline std::vector<boost::shared_ptr<Zoapi::Disk>> LocalDisks(Zoapi::View& view) {
  std::vector<boost::shared_ptr<Zoapi::Disk>> disks;
  for (auto d = view.GetLocalComputer()->GetDisks(); d.IsValid(); d.Next()) disks.push_back(d.Current());
  return disks;
}

// Exactly one disk of `sectors` is a GPT disk holding one volume of
// `volumeSectors`.
inline void ExpectOneGptDiskOf(const std::vector<boost::shared_ptr<Zoapi::Disk>>& disks, uint64_t sectors,
                               uint64_t volumeSectors) {
  size_t matched = 0;
  for (const auto& disk : disks) {
    if (disk->GetSize() != sectors) continue;
    ++matched;
    EXPECT_EQ(disk->GetSchemeNames().front(), Zoapi::SchemeNames::kGpt);
    size_t volumes = 0;
    for (auto s = disk->GetDiskSpaces(); s.IsValid(); s.Next()) {
      Zoapi::OperatingSystemCreator::VolumeDetector detector;
      boost::const_pointer_cast<Zoapi::DiskSpace>(s.Current())->Accept(detector);
      if (!detector.IsVolume()) continue;
      ++volumes;
      EXPECT_EQ(s.Current()->GetSize(), volumeSectors);
    }
    EXPECT_EQ(volumes, 1u);
  }
  EXPECT_EQ(matched, 1u);
}

}  // namespace ViewTesting
