// The fix-up of every entry of a store over a fuzzed BCD hive or boot.ini
// text in memory, against a stand-in layout: the Windows partition of a
// recorded dos disk moved within it, onto a second dos disk or onto a GPT
// disk, the store's partition unmoved or moved. Invariants: nothing but the
// store's own file is written (the boot manager beside it keeps its bytes,
// no other name appears); the only exceptions are the hive's and the named
// variables' own records.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "boot/bootcfg/boot_ini_parser.h"
#include "boot/restore/boot_stores.h"
#include "tests/boot/bootcfg/bcd_test_support.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore/store_layouts.h"

namespace {

using namespace TestBoot;

void Check(bool held) {
  if (!held) std::abort();
}

constexpr char kManager[] = "boot manager bytes";

using StoreTest::Disk;
using StoreTest::Part;
using StoreTest::Recorded;

FakeComputerPlan Current(uint8_t shape) {
  FakeComputerPlan c = Recorded();
  switch (shape % 4) {
    case 0:
      c.disks[0].partitions[1].start = 20480;
      break;
    case 1:
      c.disks[0].partitions.pop_back();
      c.disks[1].partitions.push_back(Part(202, 8192, 2, 102));
      break;
    case 2: {
      FakeDiskPlan gpt = Disk(14, 0, {Part(302, 4096, 1, 102)}, 8);
      Common::Guid::FromString(gpt.gptSignature, "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
      Common::Guid::FromString(gpt.partitions[0].partitionGuid, "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
      c.disks[0].partitions.pop_back();
      c.disks.push_back(gpt);
      break;
    }
    default:
      // The store's own partition is a copy on the second disk.
      c.disks[1].partitions.push_back(Part(201, 8192, 2, 101));
      break;
  }
  return c;
}

std::set<std::u16string> Names(i_dir& directory) {
  std::set<std::u16string> names;
  std::unique_ptr<i_dir::iterator> at(directory.CreateIterator());
  for (; at && !at->HasError() && at->GetName() != nullptr; at->Next()) {
    const std::u16string name = at->GetName();
    if (name != u"." && name != u"..") names.insert(name);
    if (names.size() > 16) break;
  }
  return names;
}

std::string Read(i_dir& directory, const char16_t* name) {
  std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  if (!file) return "(missing)";
  std::string bytes(static_cast<size_t>(file->GetSize()), '\0');
  uint32_t got = 0;
  if (!bytes.empty()) file->Read(&bytes[0], static_cast<uint32_t>(bytes.size()), got);
  bytes.resize(got);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint8_t control = data[0];
  const bool bcd = (control & 1) != 0;
  const uint32_t mode = (control >> 1) & 1;
  ++data;
  --size;
  if (bcd && size < 4096) return 0;
  auto tree = std::make_shared<Fakes::PagedMemoryTree>();
  BcdTest::BootDirectory root(tree, u"");
  Check(BcdTest::PutFile(root, u"bootmgr", kManager, sizeof kManager - 1));
  if (bcd) {
    root.CreateDirectory(u"Boot", nullptr);
    std::unique_ptr<rio_dir> boot(root.OpenDirectory(u"Boot"));
    Check(boot != nullptr && BcdTest::PutFile(*boot, u"BCD", data, size));
  } else {
    Check(BcdTest::PutFile(root, u"boot.ini", data, size));
  }
  const std::set<std::u16string> before = Names(root);

  try {
    const boost::shared_ptr<qir::nt_boot_parser> store =
        bcd ? qir::OpenBcdParser(&root, qir::kBcdBios, false) : qir::CreateBootIniParser(&root);
    if (store) {
      const boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
      restorer->RecordBefore(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({Recorded()})));
      restorer->RestoreComputers(
          boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({Current(control >> 2)})), {}, {});
      const uint32_t storeId = (control >> 2) % 4 == 3 ? 201 : 101;
      qir::NtBootEntriesFixer fixer(restorer.get(), store,
                                    qir::FindPartitionByIdentifier(*restorer->CurrentLayout(), FakePartitionId(storeId)));
      if (control & 0x40)
        fixer.SetSourceSystemPartition(
            qir::FindPartitionByIdentifier(*restorer->RecordedLayout(), FakePartitionId(102)));
      const boost::shared_ptr<qir::partition_info> recorded =
          qir::FindPartitionByIdentifier(*restorer->RecordedLayout(), FakePartitionId(101));
      (void)qir::FixAllEntries(fixer, recorded ? recorded->get_disk() : nullptr, mode);
    }
  } catch (const Fdisk::NamedVars::Error&) {
  } catch (const Common::Error&) {
  }
  Check(Names(root) == before);
  Check(Read(root, u"bootmgr") == kManager);
  if (bcd) {
    std::unique_ptr<rio_dir> boot(root.OpenDirectory(u"Boot"));
    Check(boot != nullptr && Names(*boot) == std::set<std::u16string>{u"BCD"});
  }
  return 0;
}
