#pragma once
// The machine folder's variables written into a copy of OVMF's variable
// store image, so that OVMF boots with them: the image is a firmware volume
// whose data is an authenticated variable store. Each variable is added in
// the store's free space after the last one, and an earlier copy of the
// same name and vendor is marked deleted, as the firmware's own writer
// leaves them. The volume header is only checked, never changed.
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "boot/uefi/efi_variable.h"
#include "tests/support/file_bytes.h"

namespace TestSupport {

// A variable of the machine folder: its UTF-16LE name with the closing NUL,
// vendor GUID bytes as stored, attributes and data.
struct OvmfVariable {
  std::string name;
  std::string guid;
  uint32_t attributes = 0;
  std::string data;
};

namespace ovmf_detail {

constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
constexpr size_t kVolumeSignatureAt = 0x28;
constexpr size_t kVolumeHeaderLengthAt = 0x30;
constexpr size_t kStoreHeaderBytes = 28;
constexpr size_t kVariableHeaderBytes = 60;
constexpr uint16_t kStartId = 0x55AA;
constexpr uint8_t kStoreFormatted = 0x5A;
constexpr uint8_t kStoreHealthy = 0xFE;
constexpr uint8_t kAdded = 0x3F;
constexpr uint8_t kDeletedBit = 0x02;  // cleared when the variable is deleted
// aaf32c78-947b-439a-a180-2e144ec37792: the store of authenticated headers.
constexpr uint8_t kAuthenticatedStore[16] = {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43,
                                             0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};

inline uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t Get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | static_cast<uint32_t>(Get16(b, at + 2)) << 16;
}
inline uint64_t Get64(const std::string& b, size_t at) {
  return static_cast<uint64_t>(Get32(b, at)) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}
inline void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace ovmf_detail

// The variables of `varsDir` (the kernel's efivars folder of a machine
// folder): each sub-folder's raw_var record. False with `why` set when one
// cannot be read or does not hold.
inline bool ReadMachineVariables(const std::string& varsDir, std::vector<OvmfVariable>& out, std::string& why) {
  using namespace ovmf_detail;
  DIR* dir = opendir(varsDir.c_str());
  if (dir == nullptr) {
    why = "cannot open " + varsDir;
    return false;
  }
  std::vector<std::string> folders;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name.find('-') != std::string::npos) folders.push_back(name);
  }
  closedir(dir);
  for (const std::string& folder : folders) {
    const std::string path = varsDir + "/" + folder + "/raw_var";
    const std::string record = FileBytes(path);
    if (record.size() != Uefi::kRecordSize) {
      why = path + " is no variable record";
      return false;
    }
    OvmfVariable variable;
    size_t units = 0;
    while (units * 2 + 1 < Uefi::kRecordNameBytes && Get16(record, units * 2) != 0) ++units;
    const uint64_t dataSize = Get64(record, Uefi::kRecordDataSize);
    if (units == 0 || units * 2 + 1 >= Uefi::kRecordNameBytes || dataSize > Uefi::kRecordDataBytes) {
      why = path + " has no name or too much data";
      return false;
    }
    variable.name = record.substr(0, units * 2 + 2);
    variable.guid = record.substr(Uefi::kRecordGuid, 16);
    variable.data = record.substr(Uefi::kRecordData, static_cast<size_t>(dataSize));
    variable.attributes = Get32(record, Uefi::kRecordAttributes);
    out.push_back(variable);
  }
  return true;
}

// `variables` written into the variable store image at `path`. False with
// `why` set, and the file unchanged, when the image is no firmware volume
// of an authenticated store or the store has no room for them.
inline bool WriteOvmfVariables(const std::string& path, const std::vector<OvmfVariable>& variables,
                               std::string& why) {
  using namespace ovmf_detail;
  std::string image = FileBytes(path);
  if (image.size() < 0x48 + kStoreHeaderBytes || Get32(image, kVolumeSignatureAt) != kVolumeSignature) {
    why = path + " is no firmware volume";
    return false;
  }
  const size_t headerLength = Get16(image, kVolumeHeaderLengthAt);
  uint16_t sum = 0;
  for (size_t at = 0; at + 1 < headerLength && at + 1 < image.size(); at += 2)
    sum = static_cast<uint16_t>(sum + Get16(image, at));
  if (headerLength < 0x48 || headerLength % 2 != 0 || headerLength + kStoreHeaderBytes > image.size() || sum != 0) {
    why = path + ": the firmware volume header does not sum to 0";
    return false;
  }
  const size_t store = headerLength;
  const size_t storeEnd = store + Get32(image, store + 16);
  if (std::memcmp(image.data() + store, kAuthenticatedStore, 16) != 0 || storeEnd > image.size() ||
      storeEnd < store + kStoreHeaderBytes || static_cast<uint8_t>(image[store + 20]) != kStoreFormatted ||
      static_cast<uint8_t>(image[store + 21]) != kStoreHealthy) {
    why = path + " holds no healthy authenticated variable store";
    return false;
  }
  // The variables there, up to the free space.
  size_t at = store + kStoreHeaderBytes;
  std::vector<size_t> live;
  while (at + kVariableHeaderBytes <= storeEnd && Get16(image, at) == kStartId) {
    const size_t end = at + kVariableHeaderBytes + Get32(image, at + 36) + Get32(image, at + 40);
    if (end > storeEnd) {
      why = path + ": a variable runs past the store";
      return false;
    }
    if (static_cast<uint8_t>(image[at + 2]) == kAdded) live.push_back(at);
    at = (end + 3) & ~static_cast<size_t>(3);
  }
  for (const OvmfVariable& variable : variables) {
    if (variable.guid.size() != 16 || variable.name.size() < 2 || variable.name.size() % 2 != 0) {
      why = "a variable without a whole name or vendor";
      return false;
    }
    for (const size_t old : live) {
      const size_t nameSize = Get32(image, old + 36);
      if (nameSize == variable.name.size() && image.compare(old + 44, 16, variable.guid) == 0 &&
          image.compare(old + kVariableHeaderBytes, nameSize, variable.name) == 0)
        image[old + 2] = static_cast<char>(static_cast<uint8_t>(image[old + 2]) & ~kDeletedBit);
    }
    const size_t end = at + kVariableHeaderBytes + variable.name.size() + variable.data.size();
    if (end > storeEnd) {
      why = path + ": the variable store has no room for the variables";
      return false;
    }
    // Start id, state, attributes; count, time and key index stay 0.
    image.replace(at, kVariableHeaderBytes, std::string(kVariableHeaderBytes, '\0'));
    Put16(image, at, kStartId);
    image[at + 2] = static_cast<char>(kAdded);
    Put32(image, at + 4, variable.attributes);
    Put32(image, at + 36, static_cast<uint32_t>(variable.name.size()));
    Put32(image, at + 40, static_cast<uint32_t>(variable.data.size()));
    image.replace(at + 44, 16, variable.guid);
    image.replace(at + kVariableHeaderBytes, variable.name.size(), variable.name);
    image.replace(at + kVariableHeaderBytes + variable.name.size(), variable.data.size(), variable.data);
    live.push_back(at);
    at = (end + 3) & ~static_cast<size_t>(3);
  }
  std::ofstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.write(image.data(), static_cast<std::streamsize>(image.size()));
  file.flush();
  if (!file) {
    why = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace TestSupport
