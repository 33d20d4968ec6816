// Refreshes of a computer over image files laid out by sfdisk and sgdisk,
// read by stand-in scheme drivers, and over an Apple map laid out by parted,
// read by the real driver: the groups come in their kinds' order,
// and a second refresh, or one after an image has gone, keeps every object
// that still stands for the same thing, so handles held by queued work stay
// good.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "tests/engine/model/computer_fixture.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/fakes/fake_dump_layers.h"

namespace {

using ComputerTests::ImageDisk;
using Fakes::DumpLayers;
using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::WeakObject;
using Fdisk::WiseObject;

const char kDiskGuid[] = "01234567-89AB-4CDE-8F01-23456789ABCD";

// What a client holds of an object: its handle and the object it names.
struct Held {
  ObjectHandle handle;
  const void* object;
};

class LayoutRefreshTest : public ComputerTests::ComputerFixture {
 public:
  LayoutRefreshTest() {
    Add(Image("mbr.img"), DumpLayers::Scheme::kTable);
    TestSupport::ToolOutput({"sfdisk", "-q", images.back().path},
                            std::string("label: dos\nstart=2048,size=4096,type=83\nstart=6144,size=4096,type=7\n"));
    Add(Image("gpt.img"), DumpLayers::Scheme::kTable);
    TestSupport::ToolOutput(
        {"sgdisk", "-U", kDiskGuid, "-n", "1:2048:6143", "-n", "2:6144:10239", images.back().path});
    Add(Image("dynamic.img"), DumpLayers::Scheme::kDynamic);
    Add(Image("raw.img"), DumpLayers::Scheme::kNone);
  }

  ImageDisk& Image(const std::string& name) { return AddImage(name); }
  void Add(const ImageDisk& image, DumpLayers::Scheme scheme) { disks.push_back({image.path, image.disk, scheme}); }
  const ImageDisk& Named(const std::string& name) const {
    for (const auto& image : images)
      if (image.path == dir / name) return image;
    throw std::logic_error("no image " + name);
  }

  // The drivers read the disks again, then the computer refreshes.
  void Refresh() {
    layers.Detect(*computer, disks, {absent});
    computer->RefreshLocked(nullptr);
  }
  void Remove(const std::string& name) {
    RemoveImage(Named(name));
    for (auto it = disks.begin(); it != disks.end(); ++it)
      if (it->path == dir / name) {
        disks.erase(it);
        break;
      }
  }

  template <class Map>
  static std::map<uint32_t, Held> HeldOf(const Map& byHandle) {
    std::map<uint32_t, Held> held;
    for (const auto& entry : byHandle) held[entry.first.GetNumber()] = Held{entry.first, entry.second.Lock().get()};
    return held;
  }
  // Group kind bit -> handle and id, in the group map's (id) order.
  std::vector<std::pair<uint32_t, std::pair<ObjectHandle, InternalID>>> Groups() const {
    std::vector<std::pair<uint32_t, std::pair<ObjectHandle, InternalID>>> groups;
    for (const auto& entry : computer->GetPortionGroups()) {
      const auto group = entry.second.Lock();
      groups.emplace_back(group->GetTypeImpl().GetType(), std::make_pair(group->GetHandle(), entry.first));
    }
    return groups;
  }
  static std::vector<uint32_t> Kinds(const std::vector<std::pair<uint32_t, std::pair<ObjectHandle, InternalID>>>& g) {
    std::vector<uint32_t> kinds;
    for (const auto& entry : g) kinds.push_back(entry.first);
    return kinds;
  }

  DumpLayers layers;
  std::vector<DumpLayers::Disk> disks;
  // The dynamic group's member that is absent: a disk object only the
  // dynamic-disk driver knows.
  WiseObject<Fdisk::DiskImpl> absent{new Fdisk::DiskImpl(nullptr)};
};

TEST_F(LayoutRefreshTest, RefreshBuildsTheGroupsInTheirKindsOrder) {
  Refresh();
  // Dynamic groups first, then MBR, GPT and raw groups; new groups take
  // ids in the order they are made.
  const std::vector<uint32_t> expected{16, 2, 8, 1};
  EXPECT_EQ(Kinds(Groups()), expected);
  EXPECT_EQ(computer->GetDevices().size(), 5u);  // four disks and the absent member
  EXPECT_EQ(computer->GetPortions().size(), 6u);
  const auto missing = Fdisk::DynamicPointerCast<Fdisk::MissingDeviceImpl>(
      computer->FindDeviceById(absent->GetId()).Lock());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetSchemeType(), 16u);
  // The dynamic group holds its absent member besides the disk it lies on.
  const auto group = computer->GetPortionGroups().begin()->second.Lock();
  const auto members = group->GetDevices();
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(members.count(absent->GetId()), 1u);
  EXPECT_EQ(members.count(Named("dynamic.img").disk->GetId()), 1u);
}

TEST_F(LayoutRefreshTest, SecondRefreshKeepsEveryHandle) {
  Refresh();
  const auto devices = HeldOf(computer->EnumerateDevices());
  const auto portions = HeldOf(computer->EnumeratePortions());
  const auto groups = Groups();
  WeakObject<Fdisk::DeviceImpl> missingBefore(computer->FindDeviceById(absent->GetId()));
  // What queued work holds besides handles: the portions' file-system
  // holders and the disk devices' own.
  std::map<uint32_t, const Fdisk::FS::Holder*> holders;
  for (const auto& entry : computer->GetPortions())
    holders[entry.first.GetNumber()] = entry.second.Lock()->GetFsHolderShared().get();
  for (const auto& image : images)
    holders[image.disk->GetId().GetNumber()] =
        computer->FindDeviceById(image.disk->GetId()).Lock()->GetFileSystemHolder().get();

  Refresh();
  for (const auto& entry : computer->GetPortions())
    EXPECT_EQ(entry.second.Lock()->GetFsHolderShared().get(), holders.at(entry.first.GetNumber()));
  for (const auto& image : images)
    EXPECT_EQ(computer->FindDeviceById(image.disk->GetId()).Lock()->GetFileSystemHolder().get(),
              holders.at(image.disk->GetId().GetNumber()));
  const auto devicesAfter = HeldOf(computer->EnumerateDevices());
  ASSERT_EQ(devicesAfter.size(), devices.size());
  for (const auto& entry : devices) {
    SCOPED_TRACE(entry.first);
    const auto device = computer->FindDevice(entry.second.handle).Lock();
    ASSERT_TRUE(device);
    // The absent member is rebuilt under its id and handle; every other
    // device is the same object.
    if (device->GetId() == absent->GetId())
      EXPECT_TRUE(missingBefore.expired());
    else
      EXPECT_EQ(static_cast<const void*>(static_cast<Fdisk::Device*>(device.get())), entry.second.object);
  }
  const auto portionsAfter = HeldOf(computer->EnumeratePortions());
  ASSERT_EQ(portionsAfter.size(), portions.size());
  for (const auto& entry : portions) {
    const auto portion = computer->FindPortion(entry.second.handle).Lock();
    ASSERT_TRUE(portion);
    EXPECT_EQ(static_cast<const void*>(static_cast<Fdisk::Portion*>(portion.get())), entry.second.object);
  }
  // Every group kind here keeps its handle and id: the group objects are new.
  EXPECT_EQ(Groups(), groups);
  for (const auto& entry : groups) EXPECT_TRUE(computer->FindPortionGroup(entry.second.first).Lock());
}

TEST_F(LayoutRefreshTest, RemovingAnImageKeepsTheOthersObjects) {
  Refresh();
  const auto devices = HeldOf(computer->EnumerateDevices());
  const auto portions = HeldOf(computer->EnumeratePortions());
  const auto groups = Groups();
  const InternalID gone = Named("mbr.img").disk->GetId();
  WeakObject<Fdisk::DeviceImpl> goneDevice(computer->FindDeviceById(gone));
  std::vector<WeakObject<Fdisk::PortionImpl>> gonePortions;
  for (const auto& entry : computer->GetPortions()) {
    const auto extents = entry.second.Lock()->GetExtents();
    if (!extents.empty() && extents.begin()->GetDisk() == gone.GetNumber()) gonePortions.push_back(entry.second);
  }
  ASSERT_EQ(gonePortions.size(), 2u);

  Remove("mbr.img");
  Refresh();
  EXPECT_TRUE(goneDevice.expired());
  for (const auto& portion : gonePortions) EXPECT_TRUE(portion.expired());
  EXPECT_EQ(computer->GetDevices().size(), devices.size() - 1);
  EXPECT_EQ(computer->GetPortions().size(), portions.size() - 2);
  size_t kept = 0;
  for (const auto& entry : devices) {
    const auto device = computer->FindDevice(entry.second.handle).Lock();
    if (!device || device->GetId() == absent->GetId()) continue;
    EXPECT_EQ(static_cast<const void*>(static_cast<Fdisk::Device*>(device.get())), entry.second.object);
    ++kept;
  }
  EXPECT_EQ(kept, 3u);
  for (const auto& entry : portions) {
    const auto portion = computer->FindPortion(entry.second.handle).Lock();
    if (portion) {
      EXPECT_EQ(static_cast<const void*>(static_cast<Fdisk::Portion*>(portion.get())), entry.second.object);
    }
  }
  // The MBR group leaves; the others keep their handles and ids.
  auto expected = groups;
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(Groups(), expected);
}

// The Apple map read by the real driver: a second refresh keeps the Apple
// group's handle and id and every portion object of the map.
class AppleLayoutRefresh : public ComputerTests::DirectedFixture {};

TEST_F(AppleLayoutRefresh, TheAppleGroupKeepsItsHandleAndIdAcrossRefreshes) {
  ImageDisk& image = AddImage("apple.img", 32768);
  AppleTest::PartedMac(image.path, {"mkpart", "a", "hfs+", "1MiB", "4MiB", "mkpart", "b", "hfs+", "6MiB", "8MiB"});
  directed->UseRealDirector();
  const auto refresh = [&] {
    computer->GetDirector().Process(false);
    computer->RefreshLocked(nullptr);
  };
  const auto appleGroup = [&] {
    std::pair<ObjectHandle, InternalID> found{};
    for (const auto& entry : computer->GetPortionGroups()) {
      const auto group = entry.second.Lock();
      if (group->GetTypeImpl().GetType() == Fdisk::GroupKinds::kApple) found = {group->GetHandle(), entry.first};
    }
    return found;
  };
  refresh();
  const auto group = appleGroup();
  ASSERT_NE(group.second.GetNumber(), 0u) << "no Apple group";
  std::map<uint32_t, const void*> portions;
  for (const auto& entry : computer->GetPortions()) portions[entry.first.GetNumber()] = entry.second.Lock().get();
  ASSERT_GE(portions.size(), 2u);

  refresh();
  EXPECT_EQ(appleGroup(), group);
  std::map<uint32_t, const void*> after;
  for (const auto& entry : computer->GetPortions()) after[entry.first.GetNumber()] = entry.second.Lock().get();
  EXPECT_EQ(after, portions);
}

}  // namespace
