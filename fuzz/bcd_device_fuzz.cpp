// BCD device elements from fuzzed bytes: parsed, classified, updated with a
// record the input chooses and built afresh. Invariants: a parse fills
// nothing for an element whose header is invalid and never the BIOS drive;
// an update that succeeds keeps the length and the header, and reads back
// the fields it wrote; a refused update's error is one of the device codes;
// a build makes 88 bytes of a valid header or refuses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/bootcfg/bcd_device.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

uint32_t Word(const uint8_t* data) {
  uint32_t v = 0;
  std::memcpy(&v, data, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 48 || size > 4096) return 0;
  // 48 bytes choose the record and the build; the rest is the element.
  const uint8_t* choice = data;
  qir::BcdBytes element(reinterpret_cast<const char*>(data + 48), reinterpret_cast<const char*>(data + size));

  qir::BootDeviceInfo parsed;
  qir::ParseBcdDevice(element, parsed);
  Check(!parsed.hasBiosDrive);
  if (!qir::IsValidBcdDevice(element)) Check(!parsed.AnySet());
  qir::BcdDeviceKind kind;
  qir::ClassifyBcdDevice(element, kind);
  Check(int(kind.isBootDevice) + int(kind.mustLocate) + int(kind.isRamDiskOnFile) + int(kind.isLocatedRamDisk) <= 1);

  qir::BootDeviceInfo info;
  const uint8_t fields = choice[0];
  info.hasBiosDrive = fields & 1;
  info.biosDrive = Word(choice + 4);
  info.hasPartitionNumber = fields & 2;
  info.partitionNumber = Word(choice + 8);
  info.hasDiskSignature = fields & 4;
  info.diskSignature = Word(choice + 12);
  info.hasPartitionStart = fields & 8;
  info.partitionStart = Word(choice + 16) & 0x7FFFFFFu;
  info.hasDiskId = fields & 16;
  info.diskId = Common::Guid::FromBytes(choice + 16);
  info.hasPartitionId = fields & 32;
  info.partitionId = Common::Guid::FromBytes(choice + 32);

  qir::BcdBytes updated = element;
  const Common::Error result = qir::UpdateBcdDevice(updated, info);
  if (!result.Failed()) {
    Check(updated.size() == element.size());
    if (info.AnySet()) {
      Check(std::memcmp(updated.data(), element.data(), 32) == 0);
      qir::BootDeviceInfo again;
      qir::ParseBcdDevice(updated, again);
      if (info.hasDiskSignature && again.hasDiskSignature) Check(again.diskSignature == info.diskSignature);
      if (info.hasPartitionStart && again.hasPartitionStart) Check(again.partitionStart == info.partitionStart);
      if (info.hasPartitionNumber && again.hasPartitionNumber) Check(again.partitionNumber == info.partitionNumber);
      if (info.hasDiskId && again.hasDiskId) Check(again.diskId == info.diskId);
      if (info.hasPartitionId && again.hasPartitionId) Check(again.partitionId == info.partitionId);
    } else {
      Check(updated == element);
    }
  } else {
    const uint32_t code = result.Code();
    Check(code >= qir::BcdDeviceCodes::kTypeNotSupported && code <= qir::BcdDeviceCodes::kLayoutMismatch);
  }

  qir::BcdBytes built(3, 'x');
  const Common::Error made = qir::BuildBcdDevice(built, choice[1] & 7, choice[2] & 1, choice[3] & 1, choice[3] >> 1 & 1);
  if (made.Failed()) {
    Check(made.Code() == qir::BcdDeviceCodes::kTypeNotSupported);
    Check(built.size() == 3);
  } else {
    Check(built.size() == 88 && qir::IsValidBcdDevice(built));
    qir::BootDeviceInfo blank;
    qir::ParseBcdDevice(built, blank);
    Check(!blank.hasBiosDrive);
  }
  return 0;
}
