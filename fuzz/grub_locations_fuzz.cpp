// GRUB location readers over fuzzed text. Invariants: every reader stays
// inside its input and fails without touching the location's numbers; a
// UEFI hard-drive text read in is written out and read back equal; the
// device.map reader takes only paths free of blanks; a release suffix
// never changes a kernel version's comparison.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/grub_locations.h"
#include "mount/unixtree/memory_file.h"

using namespace RestoreAnywhere;

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

void CheckParsed(bool ok, const GrubLocation& got) {
  if (!ok) {
    Check(got.kind == kLocationNone && got.disk == kLocationNoNumber && got.partition == kLocationNoNumber);
    return;
  }
  Check(got.kind <= kLocationLvm);
  if (got.kind == kLocationLvm) Check(!got.vg.empty() && !got.lv.empty());
  if (got.kind == kLocationUefi) {
    Check(got.uefi && got.uefi->size() == 1);
    const std::string text = FormatUefiHd(*got.uefi->begin());
    UefiLocationParameters back;
    Check(ParseUefiHd(text, back) && back == *got.uefi->begin());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<i_file> none;
  const auto plain = CreateGrubLocationParser(none);
  std::unique_ptr<Common::MemoryFile> mapFile(CreateMemoryFile());
  uint32_t written = 0;
  if (size > 0) mapFile->Write(data, static_cast<uint32_t>(size), written);
  mapFile->Seek(0);
  const auto deviceMap = ReadDeviceMap(*mapFile);
  for (const auto& pair : deviceMap) {
    Check(!pair.first.empty());
    Check(pair.first.find_first_of(" \t\r\n") == std::string::npos);
    Check(pair.second.find(')') == std::string::npos);
  }
  mapFile->Seek(0);
  std::unique_ptr<i_file> owned(mapFile.release());
  const auto mapped = CreateGrubLocationParser(owned);

  UefiLocationParameters hd;
  hd.partitionNumber = 9;
  UefiByDisk uefiByDisk{{0, hd}, {1, hd}};
  for (const GrubLocationParser* parser : {plain.get(), mapped.get()}) {
    GrubLocation a, b;
    CheckParsed(parser->Parse(text, a), a);
    CheckParsed(parser->ParseWithUefi(text, b, uefiByDisk), b);
  }

  GrubLocation md, lvm;
  CheckParsed(ParseMdName(text, md), md);
  if (ParseMapperName(text, lvm)) CheckParsed(true, lvm);

  UefiLocationParameters parsed;
  if (ParseUefiHd(text, parsed)) {
    UefiLocationParameters back;
    Check(ParseUefiHd(FormatUefiHd(parsed), back) && back == parsed);
  }

  const size_t split = text.find('\n');
  const std::string first = text.substr(0, split);
  const std::string second = split == std::string::npos ? std::string("2.6.18") : text.substr(split + 1);
  // Only the version's third piece is cut at its first non-digit, so the
  // comparison is not symmetric; it must only stay inside its inputs.
  KernelVersionAtLeast(first, second);
  KernelVersionAtLeast(second, first);
  // A release suffix never changes the answer.
  Check(KernelVersionAtLeast(first + "-x", "2.6.18") == KernelVersionAtLeast(first, "2.6.18"));
  return 0;
}
