// A BCD store from a fuzzed hive in a boot directory in memory: opened
// read-only and walked (every entry's name, key, system root, type,
// devices), then opened for editing, its boot manager's time-out, default
// and a device changed, maybe an entry removed, and the store walked again. Invariants: the
// read-only pass changes no byte of the file; the walks end within the
// hive's own size in entries; nothing but the store's file is written; the
// only exceptions are the hive's and the named variables' own records.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/bcd_store.h"
#include "tests/boot/bootcfg/bcd_test_support.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

std::vector<uint8_t> Contents(rio_dir& boot) {
  std::unique_ptr<ri_file> file(boot.OpenFile(u"BCD", false));
  Check(file != nullptr);
  std::vector<uint8_t> bytes(static_cast<size_t>(file->GetSize()));
  uint32_t got = 0;
  if (!bytes.empty()) file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), got);
  Check(got == bytes.size());
  return bytes;
}

// Walks every entry; false when the walk ran longer than the hive could hold.
bool Walk(qir::nt_boot_parser& parser, size_t limit) {
  std::unique_ptr<qir::nt_boot_iterator> entries(parser.CreateIterator());
  if (!entries) return true;
  size_t count = 0;
  for (; entries->IsValid(); entries->Next()) {
    if (++count > limit) return false;
    std::unique_ptr<qir::nt_boot_entry> entry(entries->CreateEntry());
    Check(entry != nullptr);
    (void)entry->GetName();
    (void)entry->GetKey();
    (void)entry->GetSystemRoot();
    uint32_t type = 0;
    (void)entry->GetApplicationType(type);
    (void)entry->IsWindowsEntry();
    (void)entry->IsNtldrEntry();
    (void)entry->HasDevice();
    for (uint32_t index = 0; index < 4; ++index) {
      qir::BootDeviceInfo info;
      entry->GetDevice(index, info);
      Check(!info.hasBiosDrive);
      qir::BcdDeviceKind kind;
      entry->GetDeviceKind(index, kind);
    }
  }
  (void)parser.GetDefaultEntry();
  return true;
}

template <class Step>
void Tolerant(Step step) {
  try {
    step();
  } catch (const Fdisk::NamedVars::Error&) {
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4096 || size > (1u << 20)) return 0;
  auto tree = std::make_shared<Fakes::PagedMemoryTree>();
  BcdTest::BootDirectory root(tree, u"");
  Check(BcdTest::PutFile(root, u"bootmgr", "x", 1));
  root.CreateDirectory(u"Boot", nullptr);
  std::unique_ptr<rio_dir> boot(root.OpenDirectory(u"Boot"));
  Check(boot != nullptr && BcdTest::PutFile(*boot, u"BCD", data, size));
  const std::vector<uint8_t> original(data, data + size);
  // A key takes at least a cell of 80 bytes.
  const size_t limit = size / 80 + 1;

  Tolerant([&] {
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::OpenBcdParser(&root, qir::kBcdBios, true);
    if (parser) Check(Walk(*parser, limit));
  });
  Check(Contents(*boot) == original);

  Tolerant([&] {
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::OpenBcdParser(&root, qir::kBcdBios, false);
    if (!parser) return;
    (void)parser->SetTimeoutSavingOld(static_cast<uint32_t>(data[size - 1]));
    boost::shared_ptr<qir::nt_boot_entry> chosen = parser->GetDefaultEntry();
    if (chosen) {
      (void)parser->SetDefaultSavingOld(*chosen);
      qir::BootDeviceInfo info;
      info.hasDiskSignature = true;
      info.diskSignature = 0x01020304;
      (void)chosen->SetDevice(qir::kOsDevice, info);
    }
    (void)parser->RestoreDefault();
    // Removing an entry walks its whole subtree, however the hive nests it.
    if (data[size - 2] & 1) {
      boost::shared_ptr<qir::nt_boot_entry> first;
      std::unique_ptr<qir::nt_boot_iterator> entries(parser->CreateIterator());
      if (entries && entries->IsValid()) first.reset(entries->CreateEntry());
      if (first) (void)parser->DeleteEntry(first);
    }
  });
  Tolerant([&] {
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::OpenBcdParser(&root, qir::kBcdBios, true);
    if (parser) Check(Walk(*parser, Contents(*boot).size() / 80 + 1));
  });
  // Only the store's file was written.
  Check(tree->Children(u"").size() == 2 && tree->Children(u"Boot").size() == 1);
  return 0;
}
