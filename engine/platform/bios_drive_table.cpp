#include "engine/platform/bios_drive_table.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/adler32.h"
#include "common/endian.h"
#include "common/probes.h"
#include "common/safe_close.h"
#include "engine/schemes/io_correction_disk.h"

namespace Fdisk {
namespace {

constexpr long kTableAddress = 0x700;
constexpr size_t kHeaderSize = 9;
constexpr size_t kChecksumOffset = 5;
constexpr char kPattern[] = "MBRCRCS=";
constexpr size_t kFieldLength = 8;

std::atomic<const BiosDriveTable*> g_override{nullptr};

// Leaves the stream just behind the "="; false at the end of the file.
bool SeekParameter(FILE* in) {
  size_t matched = 0;
  int c;
  while ((c = fgetc(in)) != EOF) {
    if (std::toupper(c) == kPattern[matched]) {
      if (++matched == sizeof kPattern - 1) return true;
    } else {
      matched = 0;
    }
  }
  return false;
}

}  // namespace

const BiosDriveTable& BiosDriveTable::Instance() {
  if (const BiosDriveTable* table = g_override.load(std::memory_order_acquire)) return *table;
  // Through the probe root, so a machine folder stands in for the host.
  static const BiosDriveTable machine(Common::ProbePath("/proc/cmdline"), Common::ProbePath("/dev/mem"));
  return machine;
}

BiosDriveTable::BiosDriveTable(const std::string& commandLine, const std::string& memory) {
  Load(commandLine, memory);
  utsname names;
  if (uname(&names) == 0)
    TraceDebugFormat("Kernel %s, page size %ld are detected.", names.release, sysconf(_SC_PAGESIZE));
}

void BiosDriveTable::Load(const std::string& commandLine, const std::string& memory) {
  FILE* line = fopen(commandLine.c_str(), "r");
  if (line == nullptr) return;
  if (!SeekParameter(line)) {
    Common::SafeFclose(line);
    return;
  }
  FILE* mem = fopen(memory.c_str(), "rb");
  if (mem == nullptr) {
    Common::SafeFclose(line);
    return;
  }
  uint8_t header[kHeaderSize];
  if (fseek(mem, kTableAddress, SEEK_SET) != 0 || fread(header, 1, kHeaderSize, mem) != kHeaderSize ||
      std::memcmp(header, "BIOS", 4) != 0) {
    Common::SafeFclose(mem);
    Common::SafeFclose(line);
    return;
  }
  const size_t count = header[4];
  const size_t size = count * BiosDriveEntry::kSize + kHeaderSize;
  table_.assign(size, 0);
  const bool read = fseek(mem, kTableAddress, SEEK_SET) == 0 && fread(table_.data(), 1, size, mem) == size;
  std::memset(&table_[kChecksumOffset], 0, 4);
  const uint32_t sum = Common::Adler32(table_.data(), size);
  if (!read || sum != Common::GetLE32(header + kChecksumOffset)) {
    table_.clear();
    Common::SafeFclose(mem);
    Common::SafeFclose(line);
    return;
  }
  Common::SafeFclose(mem);
  checksums_.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    char field[kFieldLength + 1] = {0};
    if (fread(field, 1, kFieldLength, line) != kFieldLength) break;
    unsigned long value = 0;
    if (sscanf(field, "%lx", &value) == 1) checksums_[i] = static_cast<uint32_t>(value);
    if (fgetc(line) != ',') break;
  }
  Common::SafeFclose(line);
}

int BiosDriveTable::Find(uint32_t checksum, BiosDriveEntry& record) const {
  if (checksum == 0) return -1;
  int position = -1;
  for (size_t i = 0; i < checksums_.size(); ++i) {
    if (checksums_[i] != checksum) continue;
    if (position >= 0) return -1;
    position = static_cast<int>(i);
  }
  if (position < 0) return -1;
  std::memcpy(record.bytes.data(), &table_[kHeaderSize + BiosDriveEntry::kSize * position], BiosDriveEntry::kSize);
  return position;
}

namespace Detail {
void SetBiosDriveTableOverride(const BiosDriveTable* table) noexcept {
  g_override.store(table, std::memory_order_release);
}
}  // namespace Detail

}  // namespace Fdisk
