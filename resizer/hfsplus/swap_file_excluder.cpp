#include "resizer/hfsplus/swap_file_excluder.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/btree/btree_keys.h"
#include "resizer/hfsplus/containers/pools.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/name_conversion.h"

namespace resizer {

namespace {

constexpr uint32_t kLongestName = 255;
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kRootFolderId = 2;
// Offsets in catalog folder and file records.
constexpr uint32_t kValenceOffset = 4;
constexpr uint32_t kIdOffset = 8;

}  // namespace

using String = SwapFileExcluder::HFSUnicodeString;

String::HFSUnicodeString(const char* text) {
  const size_t bytes = std::strlen(text);
  if (bytes > kLongestName) hfsplus::ThrowNoFreeSpace();
  if (bytes == 0) return;
  std::unique_ptr<uint8_t[]> units(new uint8_t[2 * kLongestName]);
  length_ = static_cast<uint16_t>(hfsplus::ConvertName(text, units.get(), kLongestName));
  units_ = std::move(units);
}

String::HFSUnicodeString(const char16_t* units, uint16_t count) {
  if (count == 0) return;
  if (count > kLongestName) hfsplus::ThrowNoFreeSpace();
  if (units == nullptr) hfsplus::ThrowNullPointer();
  uint16_t n = count;
  while (n > 0 && units[n - 1] == 0) --n;
  if (n == 0) hfsplus::ThrowNullPointer();
  units_.reset(new uint8_t[2u * n]);
  for (uint16_t i = 0; i < n; ++i) Common::PutBE16(units_.get() + 2 * i, units[i]);
  length_ = n;
}

String::HFSUnicodeString(const HFSUnicodeString& other) { *this = other; }

String& String::operator=(const HFSUnicodeString& other) {
  if (this == &other) return *this;
  if (other.length_ != 0 && other.units_ == nullptr) hfsplus::ThrowNullPointer();
  std::unique_ptr<uint8_t[]> copy;
  if (other.length_ != 0) {
    copy.reset(new uint8_t[2u * other.length_]);
    std::memcpy(copy.get(), other.units_.get(), 2u * other.length_);
  }
  units_ = std::move(copy);
  length_ = other.length_;
  return *this;
}

const uint8_t* String::GetUnits() const {
  if (units_ == nullptr) hfsplus::ThrowNullPointer();
  return units_.get();
}

void SwapFileExcluder::SwapFilePlace::AppendKey(const char16_t* units, uint16_t count, uint32_t parentID,
                                                uint32_t folderID) {
  Key key;
  key.name = HFSUnicodeString(units, count);
  key.parentID = parentID;
  key.folderID = folderID;
  keys.push_back(key);
}

void SwapFileExcluder::SwapFilePlace::AppendKey(const char* text, uint32_t parentID, uint32_t folderID) {
  Key key;
  key.name = HFSUnicodeString(text);
  key.parentID = parentID;
  key.folderID = folderID;
  keys.push_back(key);
}

SwapFileExcluder::Key& SwapFileExcluder::SwapFilePlace::NextUnresolvedKey() {
  for (size_t i = 0; i < keys.size(); ++i) {
    Key& k = keys[i];
    const bool stop = (!k.name.IsEmpty() && k.parentID == 0) || k.folderID == 0;
    if (!stop) continue;
    if (i == 0 || (k.name.IsEmpty() && k.parentID == 0 && k.folderID == 0)) break;
    k.parentID = keys[i - 1].folderID;
    return k;
  }
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Cannot exclude swap file");
}

SwapFileExcluder::SwapFileExcluder() {
  SwapFilePlace place;
  place.AppendKey(static_cast<const char16_t*>(nullptr), 0, kRootParentId, kRootFolderId);
  place.AppendKey("private", 0, 0);
  place.AppendKey("var", 0, 0);
  place.AppendKey("vm", 0, 0);
  places.push_back(place);
}

void SwapFileExcluder::NoteFolder(const uint8_t* key, const uint8_t* folderRecord) {
  if (complete) return;
  const uint32_t parent = Common::GetBE32(key + 2);
  const uint32_t folder = Common::GetBE32(folderRecord + kIdOffset);
  const uint32_t valence = Common::GetBE32(folderRecord + kValenceOffset);
  for (SwapFilePlace& place : places) {
    if (place.IsResolved()) {
      if (!swapFolders.empty() && swapFolders.count(parent) != 0) {
        swapFolders.insert(folder);
        expectedFiles = expectedFiles - 1 + valence;
      }
      continue;
    }
    Key& k = place.NextUnresolvedKey();
    if (parent != k.parentID) continue;
    // Folder names match in any letter case, on HFSX too.
    if (hfsplus::CompareNamesFolding(key + 8, hfsplus::CatalogNameLength(key),
                                     k.name.IsEmpty() ? nullptr : k.name.GetUnits(), k.name.Length()) != 0)
      continue;
    k.folderID = folder;
    if (place.IsResolved()) {
      swapFolders.insert(k.folderID);
      expectedFiles += valence;
    }
  }
}

void SwapFileExcluder::NoteFile(const uint8_t* key, const uint8_t* fileRecord) {
  if (complete || swapFolders.empty()) return;
  if (swapFolders.count(Common::GetBE32(key + 2)) == 0) return;
  swapFiles.insert(Common::GetBE32(fileRecord + kIdOffset));
  if (expectedFiles == swapFiles.size()) complete = true;
}

void SwapFileExcluder::AddSwapExtent(uint32_t fileId, const uint8_t* extent) {
  if (swapFiles.count(fileId) == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
  const uint32_t start = Common::GetBE32(extent);
  const uint32_t count = Common::GetBE32(extent + 4);
  if (start == 0 || count == 0) return;
  Extent copy;
  std::memcpy(copy.data(), extent, copy.size());
  swapExtents.push_back(copy);
}

SwapFileExcluder& HFSPlusProcessor::GetSwapFileExcluder() {
  if (swapFileExcluder == nullptr) swapFileExcluder.reset(new SwapFileExcluder());
  return *swapFileExcluder;
}

}  // namespace resizer
