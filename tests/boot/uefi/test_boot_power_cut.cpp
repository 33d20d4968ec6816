// Power cuts in the middle of order and entry changes: a store that drops
// every variable write after the k-th, for each k. Each variable must be
// as before or as after the whole change, and BootOrder must not name a
// missing Boot#### that it did not name before.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <map>
#include <set>

#include "boot/uefi/boot_entry.h"
#include "boot/uefi/boot_order.h"
#include "tests/boot/uefi/uefi_machine.h"

namespace {

using UefiTest::Bytes;
using UefiTest::Machine;
using State = std::map<std::string, Bytes>;

class CuttingDirectory : public Uefi::OfflineVarsDirectory {
 public:
  CuttingDirectory(const std::string& path, int keep) : Uefi::OfflineVarsDirectory(path), keep_(keep) {}
  Common::Error WriteRecord(const std::string& dirName, const char* file, const uint8_t* record, uint32_t size,
                            uint32_t& written) override {
    ++writes;
    if (keep_ >= 0 && writes > keep_) {
      written = size;  // the machine went down: the write never lands
      return Common::NoError;
    }
    return Uefi::OfflineVarsDirectory::WriteRecord(dirName, file, record, size, written);
  }
  int writes = 0;

 private:
  int keep_;
};

// Three entries, the first tagged as the fake BootNext, one outside the order.
void Populate(const Machine& machine) {
  auto entry = [](const std::string& description, const Bytes& optional) {
    Bytes b = {1, 0, 0, 0, 4, 0};
    for (char c : description) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    b.insert(b.end(), {0, 0, 0x7F, 0xFF, 4, 0});
    b.insert(b.end(), optional.begin(), optional.end());
    return b;
  };
  machine.Put("BootOrder", {1, 0, 2, 0});
  machine.Put("Boot0001", entry("one", {'F', 'a', 'k', 'e', '_', 't', 'a', 'g'}));
  machine.Put("Boot0002", entry("two", {0x41, 0x42}));
  machine.Put("Boot0005", entry("five", {}));
}

State Snapshot(const Machine& machine) {
  State state;
  DIR* dir = opendir(machine.Vars().c_str());
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    const std::string name = e->d_name;
    if (name[0] == '.') continue;
    const std::string variable = name.substr(0, name.size() - 37);
    state[variable] = machine.Raw(variable);
  }
  if (dir) closedir(dir);
  return state;
}

std::set<std::string> Missing(const State& state) {
  std::set<std::string> missing;
  auto it = state.find("BootOrder");
  if (it == state.end() || it->second.size() != 2084) return missing;
  const Bytes& r = it->second;
  const uint32_t size = r[1040] | r[1041] << 8;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char name[9];
    snprintf(name, sizeof name, "Boot%04X", r[1048 + i] | r[1049 + i] << 8);
    if (!state.count(name)) missing.insert(name);
  }
  return missing;
}

TEST(BootPowerCut, EveryPrefixOfWritesLeavesOldOrNew) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"Insert", [] {
         boost::shared_ptr<Uefi::BootOrder> order;
         Uefi::BootOrder::Create(order);
         boost::shared_ptr<Uefi::BootEntry> five;
         Uefi::BootEntry::Create(5, five);
         order->Insert(order->begin(), five);
       }},
      {"Remove", [] {
         boost::shared_ptr<Uefi::BootEntry> two;
         Uefi::BootEntry::Create(2, two);
         Uefi::RemoveBootEntry(two);
       }},
      {"fake Set", [] {
         boost::shared_ptr<Uefi::BootNext> next;
         Uefi::BootNext::Create(next, false);
         boost::shared_ptr<Uefi::BootEntry> two;
         Uefi::BootEntry::Create(2, two);
         next->Set(two);
       }},
      {"fake Clear", [] {
         boost::shared_ptr<Uefi::BootNext> next;
         Uefi::BootNext::Create(next, false);
         next->Clear();
       }},
      {"add", [] {
         boost::shared_ptr<Uefi::BootOrder> order;
         Uefi::BootOrder::Create(order);
         boost::shared_ptr<Uefi::BootEntry> fresh;
         if (order->CreateNewEntry(fresh).Failed()) return;
         boost::shared_ptr<Uefi::LoadOptions> option;
         fresh->GetLoadOptions(option);
         option->SetDescription(u"added");
         option->SetPartitionGuid(std::vector<uint8_t>(16, 0x5A).data());
         option->SetPartitionNumber(1);
         option->SetFilePath(u"\\EFI\\added.efi");
         if (fresh->Save().Failed()) return;
         order->Insert(order->end(), fresh);
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    State before, after;
    int total = 0;
    {
      Machine machine;
      Populate(machine);
      before = Snapshot(machine);
      CuttingDirectory store(machine.Vars(), -1);
      Uefi::ResetEfivarsDirectory(&store);
      change.second();
      Uefi::ResetEfivarsDirectory();
      after = Snapshot(machine);
      total = store.writes;
    }
    ASSERT_GT(total, 0);
    ASSERT_NE(before, after);
    const std::set<std::string> missingBefore = Missing(before);
    for (int keep = 0; keep <= total; ++keep) {
      SCOPED_TRACE("writes kept: " + std::to_string(keep));
      Machine machine;
      Populate(machine);
      CuttingDirectory store(machine.Vars(), keep);
      Uefi::ResetEfivarsDirectory(&store);
      change.second();
      Uefi::ResetEfivarsDirectory();
      const State cut = Snapshot(machine);
      std::set<std::string> names;
      for (const State* s : std::initializer_list<const State*>{&before, &after, &cut})
        for (const auto& item : *s) names.insert(item.first);
      for (const auto& name : names) {
        auto value = [&](const State& s) { auto it = s.find(name); return it == s.end() ? Bytes{0xAB} : it->second; };
        EXPECT_TRUE(value(cut) == value(before) || value(cut) == value(after)) << name;
      }
      for (const auto& name : Missing(cut)) EXPECT_TRUE(missingBefore.count(name)) << name << " missing";
      if (keep == total) EXPECT_EQ(cut, after);
    }
  }
}

}  // namespace
