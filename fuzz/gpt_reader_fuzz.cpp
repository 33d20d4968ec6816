// libFuzzer target of the GPT reader. The input patches a sound GPT image:
// byte 0 picks the sector size (bit 0: 4096) and whether the header and
// array CRCs are made right again afterwards (bit 1), so that mutated sizes
// and places get past the CRCs; the rest is a run of patches (offset, length,
// bytes) anywhere in the image. Any image must load or be refused
// without a crash, a hang or a read past the disk; the host's reader of
// the two copies must say of them what the engine does; a table that
// loaded lays out, takes an edit and a write, and what it wrote loads again
// with both copies alike.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/gpt/gpt_codec.h"
#include "engine/schemes/gpt/gpt_partitions.h"
#include "fuzz/support/memory_disk.h"
#include "hostlibs/host/gpt_copies.h"

namespace {

using Fdisk::Gpt::GptPartitions;

using FuzzSupport::MemoryDisk;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> BaseImage(uint32_t sectorSize, uint64_t sectors) {
  Fdisk::WiseObject<Fdisk::SimpleDisk> disk(
      new MemoryDisk(sectorSize, std::vector<uint8_t>(static_cast<size_t>(sectorSize * sectors), 0)));
  GptPartitions table{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  table.Initialize();
  const uint64_t first = table.GetFirstUsableLba();
  table.AddEntry(first, 2, Fdisk::Gpt::Guid(), u"one");
  table.AddEntry(first + 4, 3, Fdisk::Gpt::Guid(), u"two");
  table.Flush();
  return static_cast<MemoryDisk&>(*disk).Bytes();
}

// Makes one header's CRCs right for whatever its fields now say, where they
// can be computed at all.
void FixCrcs(std::vector<uint8_t>& image, uint32_t sectorSize, uint64_t lba) {
  uint8_t* sector = &image[static_cast<size_t>(lba * sectorSize)];
  Fdisk::Gpt::GptHeader header;
  Fdisk::Gpt::DecodeHeader(sector, header);
  Fdisk::Gpt::ArrayGeometry geometry;
  if (Fdisk::Gpt::CheckArrayGeometry(header, sectorSize, image.size() / sectorSize - 1, geometry))
    Common::PutLE32(sector + 88, Fdisk::Gpt::Crc32(&image[static_cast<size_t>(header.entryLba * sectorSize)],
                                                   static_cast<size_t>(geometry.bytes)));
  if (Fdisk::Gpt::IsHeaderSizeSound(header.headerSize, sectorSize))
    Common::PutLE32(sector + 16, Fdisk::Gpt::HeaderCrcOf(sector, header.headerSize));
}

// What the host's reader says of the copies of `image`, put in a memory
// file; kUnread when no such file can be made.
Host::GptCopies HostCopies(const std::vector<uint8_t>& image, uint32_t sectorSize) {
  const int fd = memfd_create("gpt_reader_fuzz", MFD_CLOEXEC);
  if (fd < 0) return Host::GptCopies::kUnread;
  const bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  const Host::GptCopies copies =
      written ? Host::ReadGptCopies("/proc/self/fd/" + std::to_string(fd), sectorSize) : Host::GptCopies::kUnread;
  close(fd);
  return copies;
}

Host::GptCopies AsHostSays(Fdisk::Gpt::CopyState state) {
  switch (state) {
    case Fdisk::Gpt::CopyState::kAgree:
      return Host::GptCopies::kAgree;
    case Fdisk::Gpt::CopyState::kDiffer:
      return Host::GptCopies::kDiffer;
    case Fdisk::Gpt::CopyState::kPrimaryDamaged:
      return Host::GptCopies::kPrimaryDamaged;
    case Fdisk::Gpt::CopyState::kAlternateDamaged:
      return Host::GptCopies::kBackupDamaged;
  }
  return Host::GptCopies::kUnread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  const uint64_t sectors = sectorSize == 512 ? 80 : 24;
  static const std::vector<uint8_t> base512 = BaseImage(512, 80);
  static const std::vector<uint8_t> base4096 = BaseImage(4096, 24);
  std::vector<uint8_t> image = sectorSize == 512 ? base512 : base4096;
  // Patches: a 24-bit little-endian offset into the image, a length byte,
  // then that many bytes (cut at the image's end).
  for (size_t at = 1; at + 4 <= size;) {
    const size_t offset = (data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)) % image.size();
    const size_t length = std::min<size_t>({data[at + 3], size - at - 4, image.size() - offset});
    std::memcpy(image.data() + offset, data + at + 4, length);
    at += 4 + length;
  }
  if (data[0] & 2) {
    FixCrcs(image, sectorSize, sectors - 1);
    FixCrcs(image, sectorSize, 1);
  }

  Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new MemoryDisk(sectorSize, image));
  GptPartitions table{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  const bool loaded = table.Load().Empty();
  Check(HostCopies(image, sectorSize) == (loaded ? AsHostSays(table.GetCopyState()) : Host::GptCopies::kUnread));
  if (!loaded) return 0;

  // Every entry is listed, with the gaps between.
  Check(table.GetLayout().size() >= table.GetEntries().size());
  try {
    for (const Fdisk::Gpt::GptEntry& e : table.GetLayout()) {
      if (Fdisk::Gpt::IsFreeSpaceEntry(e) && e.end >= e.start) {
        table.AddEntry(e.start, 1, Fdisk::Gpt::Guid(), u"fuzz");
        break;
      }
    }
    if (!table.GetEntries().empty()) table.SetName(table.GetEntries()[0].unique, u"renamed");
  } catch (const Fdisk::Gpt::Error&) {
  }
  const size_t count = table.GetEntries().size();
  try {
    table.Flush();
  } catch (const Fdisk::Gpt::Error&) {
    return 0;  // places a write may not take
  }
  GptPartitions reread{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  if (table.IsModified()) {
    Check(reread.Load().Empty());
    Check(reread.GetEntries().size() <= count);
    Check(table.GetCopyState() == Fdisk::Gpt::CopyState::kAgree);
    Check(reread.GetCopyState() == Fdisk::Gpt::CopyState::kAgree);
  }
  return 0;
}
