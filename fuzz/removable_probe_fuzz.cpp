// libFuzzer target of what a removable drive reads of a medium's first
// sector: the input is the sector (cut or padded to 512 bytes, in a block
// of exactly that size, so that any read past it is caught). The partition
// entry found must be one of the table's own, used and of the kind asked;
// the floppy geometry step sends the drive a record only for a geometry a
// drive can take, one that covers the declared total, and never the one the
// drive has already.
#include <linux/fd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "mount/drivetree/drive_handlers.h"
#include "mount/drivetree/removable_probe.h"
#include "mount/linux/kernel_calls.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr int kFloppyFd = 0x5F10;
std::vector<struct floppy_struct> g_sent;

struct floppy_struct DriveDefault() {
  struct floppy_struct d {};
  d.size = 2880;
  d.sect = 18;
  d.head = 2;
  d.track = 80;
  return d;
}

int FakeOpen(const char*, int, mode_t) { return kFloppyFd; }
int FakeClose(int) { return 0; }
int FakeIoctl(int, unsigned long request, void* argument) {
  if (request == FDGETPRM) {
    *static_cast<struct floppy_struct*>(argument) = DriveDefault();
    return 0;
  }
  if (request == FDSETPRM) {
    g_sent.push_back(*static_cast<struct floppy_struct*>(argument));
    return 0;
  }
  return errno = ENOTTY, -1;
}

void CheckEntry(const uint8_t* sector, bool extended) {
  RemovableProbe::PartitionEntry entry{};
  if (!RemovableProbe::FindPartitionEntry(sector, RemovableProbe::kTableSectorSize, extended, entry)) return;
  Check(Common::GetLE16(sector + 510) == 0xAA55);
  Check(entry.type != 0 && entry.count != 0);
  Check(RemovableProbe::IsExtendedType(entry.type) == extended);
  bool found = false;
  for (int i = 0; i < 4 && !found; ++i) {
    const uint8_t* raw = sector + 446 + 16 * i;
    found = raw[4] == entry.type && Common::GetLE32(raw + 8) == entry.start && Common::GetLE32(raw + 12) == entry.count;
  }
  Check(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> sector(new uint8_t[RemovableProbe::kTableSectorSize]());
  std::memcpy(sector.get(), data, std::min<size_t>(size, RemovableProbe::kTableSectorSize));
  CheckEntry(sector.get(), false);
  CheckEntry(sector.get(), true);

  RemovableProbe::FloppyGeometry declared{};
  const bool valid = RemovableProbe::DeclaredFloppyGeometry(sector.get(), RemovableProbe::kTableSectorSize, declared);
  if (valid) {
    uint32_t total = Common::GetLE16(sector.get() + 0x13);
    if (total == 0) total = Common::GetLE32(sector.get() + 0x20);
    Check(declared.sectors >= 1 && declared.sectors <= 63 && declared.heads >= 1 && declared.heads <= 2);
    Check(total != 0 && declared.tracks >= 1);
    Check(static_cast<uint64_t>(declared.size) == uint64_t(declared.tracks) * declared.heads * declared.sectors);
    Check(declared.size >= total);
  }

  Mount::ScopedKernelCalls saved;
  Mount::Kernel().open = &FakeOpen;
  Mount::Kernel().close = &FakeClose;
  Mount::Kernel().ioctl = &FakeIoctl;
  g_sent.clear();
  {
    LinuxMountManager::FloppyHandler floppy("/dev/corvane-fuzz-floppy");
    floppy.ApplyDeclaredGeometry(sector.get(), RemovableProbe::kTableSectorSize);
  }
  Check(g_sent.size() <= 1);
  if (!g_sent.empty()) {
    Check(valid);
    const struct floppy_struct& sent = g_sent[0];
    const struct floppy_struct drive = DriveDefault();
    Check(sent.sect == declared.sectors && sent.head == declared.heads && sent.track == declared.tracks &&
          sent.size == declared.size);
    Check(std::memcmp(&sent, &drive, sizeof sent) != 0);
  }
  return 0;
}
