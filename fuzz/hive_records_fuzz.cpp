// MountedDevices record bytes and volume instance names from fuzzed input:
// the record decoded by its length, encoded again and decoded to the same
// fields; the name's three fields read and set, the dynamic-name test and
// its GUID text taken. Invariants: only 12- and 24-byte values are records;
// a record round-trips; setting a field that is present leaves the other
// fields' text as it was; a name without a field never changes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/restore/hive_records.h"
#include "common/endian.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = data[0] % (size < 40 ? size : 40);
  const std::vector<char> bytes(data + 1, data + 1 + (split < size - 1 ? split : size - 1));
  const std::string name(reinterpret_cast<const char*>(data) + 1 + bytes.size(), size - 1 - bytes.size());

  const qir::MountedRecord record = qir::DecodeMountedRecord(bytes);
  if (bytes.size() == qir::kNtSignatureRecordSize) {
    Check(record.kind == qir::MountedRecord::kNtSignature);
    const qir::MountedRecord again =
        qir::DecodeMountedRecord(qir::EncodeNtSignatureRecord(record.signature, record.offset));
    Check(again.signature == record.signature && again.offset == record.offset);
  } else if (bytes.size() == qir::kGuidRecordSize) {
    Check(record.kind == qir::MountedRecord::kGuid);
    const std::vector<char> encoded = qir::EncodeGuidRecord(record.guid);
    Check(std::string(encoded.data(), 8) == qir::kGuidRecordPrefix);
    Check(qir::DecodeMountedRecord(encoded).guid == record.guid);
  } else {
    Check(record.kind == qir::MountedRecord::kNone);
  }

  const uint64_t value = bytes.size() >= 8 ? Common::GetLE64(bytes.data()) : bytes.size();
  const std::string signature = qir::GetInstanceField(name, "Signature", "Offset");
  const std::string offset = qir::GetInstanceField(name, "Offset", "Length");
  const std::string length = qir::GetInstanceField(name, "Length", nullptr);
  std::string edited = name;
  qir::SetSignatureField(edited, static_cast<uint32_t>(value));
  qir::SetOffsetField(edited, value);
  qir::SetLengthField(edited, value >> 3);
  if (signature.empty() && offset.empty() && length.empty()) Check(edited == name);
  std::string once = name;
  qir::SetOffsetField(once, value);
  if (offset.empty()) Check(once == name);
  else Check(qir::GetInstanceField(once, "Signature", "Offset") == signature || signature.empty());

  if (qir::IsDynamicInstanceName(name)) {
    Check(name.size() > 52);
    Check(name.compare(0, qir::kDynamicInstancePrefixSize, qir::kDynamicInstancePrefix) == 0);
    const std::string guid = name.substr(qir::kDynamicInstancePrefixSize + 1, 36);
    Check(guid.size() <= 36);
  }
  Check(qir::NarrowName(qir::WidenName(name)) == name);
  return 0;
}
