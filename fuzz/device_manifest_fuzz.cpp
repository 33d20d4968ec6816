// libFuzzer target of the device-table stand-in's manifest reader: the input
// is the manifest text, in which every "@" stands for the folder of images
// made once per process ("@a.img" has a DOS table of two partitions, "@b.img"
// and "@c.img" none); lines may name anything else. Any manifest must build a
// table or be refused without a crash or a hang; every disk of the table
// has a sector size it accepts, a size the image holds and a unique name and
// number pair, and every partition lies inside the disk it was read from.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "common/endian.h"
#include "fuzz/support/memory_file.h"
#include "hostlibs/hallorn/hallorn.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void MakeImage(const std::string& path, uint64_t bytes, bool table) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (table) {
    uint8_t sector[512] = {};
    const uint32_t entries[2][2] = {{2048, 4096}, {8192, 2048}};
    for (int i = 0; i < 2; ++i) {
      uint8_t* e = sector + 446 + 16 * i;
      e[4] = 0x83;
      Common::PutLE32(e + 8, entries[i][0]);
      Common::PutLE32(e + 12, entries[i][1]);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    out.write(reinterpret_cast<const char*>(sector), sizeof sector);
  }
  out.close();
  if (truncate(path.c_str(), static_cast<off_t>(bytes)) != 0) std::abort();
}

struct Images {
  Images() {
    char pattern[] = "/tmp/corvane-manifest-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    MakeImage(folder + "/a.img", 16ull << 20, true);
    MakeImage(folder + "/b.img", 1ull << 20, false);
    MakeImage(folder + "/c.img", 4ull << 20, false);
  }
  ~Images() {
    for (const char* name : {"a.img", "b.img", "c.img"}) unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
  }
  std::string folder;
};

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Images images;
  static FuzzSupport::MemoryFile manifest("manifest");
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '@')
      text += images.folder + "/";
    else
      text += static_cast<char>(data[i]);
  }
  manifest.Set(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  setenv("HALLORN_MANIFEST", manifest.Path().c_str(), 1);
  HallornReset();
  DeviceTable::InitCode code = DeviceTable::kInitOk;
  DeviceTable::Initialize(code);
  DeviceTable* table = DeviceTable::instance();
  Check(table != nullptr);

  const auto disks = table->Disks();
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  std::set<std::string> names;
  for (const auto& entry : disks) {
    const DeviceId& disk = entry.second;
    Check(disk.SectorSize == 512 || disk.SectorSize == 2048 || disk.SectorSize == 4096);
    Check(disk.Length == disk.LastSector + 1 && disk.Length > 0);
    Check(disk.Length * disk.SectorSize <= FileSize(disk.DevName));
    Check(numbers.insert({disk.Major, disk.Minor}).second);
    Check(names.insert(disk.DevName).second);
    uint32_t index = 0;
    Check(table->IndexByName(disk, DeviceTable::kDisks, index) && index == entry.first);
  }
  for (const auto& entry : table->Volumes()) {
    const DeviceId& volume = entry.second;
    const size_t hash = volume.DevName.rfind('#');
    Check(hash != std::string::npos);
    const DeviceId* owner = nullptr;
    for (const auto& d : disks)
      if (d.second.DevName == volume.DevName.substr(0, hash)) owner = &d.second;
    Check(owner != nullptr);
    Check(volume.Length > 0 && volume.Start <= owner->Length && volume.Length <= owner->Length - volume.Start);
  }
  HallornReset();
  return 0;
}
