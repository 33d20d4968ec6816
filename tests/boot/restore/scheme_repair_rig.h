#pragma once
// What the scheme repairs' rigs share: the detection's answer (one Windows
// system, on the partition the rig names, or none while it names none) and
// the installation's store.
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/qir/os_detection.h"
#include "boot/workspace/workspace_model.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/registry/hive_test_support.h"

namespace RestoreRig {

// The recorded installation's disk signature, the identities of its
// partition and of the copy made from it, the GPT disk's and the copy's
// GUIDs, the ESP type and the store's Windows loader.
constexpr uint32_t kSignature = 0x0A0B0C0D;
constexpr uint32_t kWindowsId = 101, kCopyId = 201;
constexpr char kDiskGuid[] = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
constexpr char kCopyGuid[] = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
constexpr char kEspTypeGuid[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr char kLoader[] = "{7a7a7a7a-7777-4777-8777-777777777777}";

inline boost::shared_ptr<qir::partition_info>& DetectedWindows() {
  static boost::shared_ptr<qir::partition_info> partition;
  return partition;
}

class Windows : public qir::os_info {
 public:
  std::u16string GetName() const override { return u"Windows"; }
  boost::shared_ptr<qir::partition_info> GetBootPartition() const override { return DetectedWindows(); }
  boost::shared_ptr<qir::partition_info> GetSystemPartition() const override { return DetectedWindows(); }
  qir::PartitionList GetSwapPartitions() const override { return {}; }
  std::u16string GetBootConfigPath() const override { return {}; }
  std::u16string GetSystemRoot() const override { return u"\\Windows"; }
  uint32_t GetOsType() const override { return 20; }
  qir::MountedPartitionList GetMountedPartitions() override { return {}; }
  boost::shared_ptr<qir::OsSerializedInfo> GetSerializedInfo() const override { return {}; }
};

class OneWindows : public qir::os_iterator {
 public:
  boost::shared_ptr<qir::os_info> Current() const override {
    return boost::shared_ptr<qir::os_info>(new Windows());
  }
  bool IsValid() const override { return !done_ && DetectedWindows() != nullptr; }
  void Next() override { done_ = true; }

 private:
  bool done_ = false;
};

// For qir::SetOsIteratorMaker.
inline boost::shared_ptr<qir::os_iterator> MakeOneWindows(const boost::shared_ptr<qir::computer_info>&,
                                                          const qir::DiskFilter&) {
  return boost::shared_ptr<qir::os_iterator>(new OneWindows());
}

// A store made by hivexregedit: the boot manager and the Windows loader
// `loader`, both of whose devices are `device`.
inline HiveTest::Bytes LoaderStore(const TestSupport::TempDir& dir, const std::string& loader,
                                   const BcdTest::Bytes& device) {
  const std::string hive = dir / "BCD-made";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(3));
  HiveTest::Merge(hive,
                  BcdTest::RegText({{BcdTest::kBootManager, 0x10100002,
                                     {{0x12000004, BcdTest::Sz("Windows Boot Manager")},
                                      {0x23000003, BcdTest::Sz(loader)},
                                      {0x24000001, BcdTest::Msz({loader})}}},
                                    {loader, 0x10200003,
                                     {{0x12000004, BcdTest::Sz("Windows 7")},
                                      {0x12000002, BcdTest::Sz("\\Windows\\system32\\winload.exe")},
                                      {0x22000002, BcdTest::Sz("\\Windows")},
                                      {0x11000001, BcdTest::Bnr(device)},
                                      {0x21000001, BcdTest::Bnr(device)}}}}),
                  dir);
  HiveTest::Bytes bytes = HiveTest::ReadFile(hive);
  std::remove(hive.c_str());
  return bytes;
}

}  // namespace RestoreRig
