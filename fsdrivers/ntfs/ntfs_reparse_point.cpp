#include "fsdrivers/ntfs/ntfs_reparse_point.h"

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/ntfs_file_names.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "fsdrivers/ntfs/ntfs_object_indexes.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"
#include "fsdrivers/ntfs/record_placement.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

constexpr uint32_t kMountPointHeader = 16;
const std::u16string kNtPrefix = u"\\??\\";

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "X:" alone or "X:\..." after it.
bool StartsWithDrive(const std::u16string& s) {
  return s.size() >= 2 && IsLetter(s[0]) && s[1] == u':' && (s.size() == 2 || s[2] == u'\\');
}

void PutName(std::vector<uint8_t>& out, uint32_t at, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) Common::PutLE16(out.data() + at + 2 * i, name[i]);
}

}  // namespace

std::vector<uint8_t> MountPointData(const std::u16string& target) {
  std::u16string substitute, print;
  if (target.compare(0, kNtPrefix.size(), kNtPrefix) == 0) {
    substitute = target;
    const std::u16string rest = target.substr(kNtPrefix.size());
    if (rest.empty()) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
    if (StartsWithDrive(rest)) print = rest;
  } else if (StartsWithDrive(target)) {
    print = target;
    substitute = kNtPrefix + target;
  } else {
    Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  }
  // A bare drive names its root.
  if (print.size() == 2) {
    print += u'\\';
    substitute += u'\\';
  }
  for (char16_t c : substitute)
    if (c == 0) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  // Both names end in a NUL the lengths leave out.
  const uint32_t subBytes = static_cast<uint32_t>(substitute.size()) * 2;
  const uint32_t printBytes = static_cast<uint32_t>(print.size()) * 2;
  const uint32_t total = kMountPointHeader + subBytes + 2 + printBytes + 2;
  if (total > kMaxReparseBytes) Throw(COMMON_LINE_TAG, Common::kErrFileCreate);
  std::vector<uint8_t> out(total, 0);
  Common::PutLE32(out.data(), kTagMountPoint);
  Common::PutLE16(out.data() + 4, static_cast<uint16_t>(total - 8));
  Common::PutLE16(out.data() + 8, 0);
  Common::PutLE16(out.data() + 10, static_cast<uint16_t>(subBytes));
  Common::PutLE16(out.data() + 12, static_cast<uint16_t>(subBytes + 2));
  Common::PutLE16(out.data() + 14, static_cast<uint16_t>(printBytes));
  PutName(out, kMountPointHeader, substitute);
  PutName(out, kMountPointHeader + subBytes + 2, print);
  return out;
}

void SetReparsePoint(NTFSFileObject& file, const uint8_t* data, uint32_t size, bool held) {
  NTFSDriver* driver = file.Driver();
  // Without the volume's index the point is not made at all.
  if (driver->Version() < 0x0300 || !driver->Reparses().Present()) return;
  if (size < 8) NTFS_CORRUPTED();
  driver->CheckWritable();
  const uint64_t n = file.Record().Number();
  Mft& mft = driver->Table();
  const uint32_t tag = Common::GetLE32(data);
  uint32_t oldTag = 0;
  bool had = false, spread = false;
  {
    FileRecord fresh(mft, n);
    spread = fresh.HasAttributeList();
    if (auto old = fresh.GetAttribute(kAttrReparsePoint, u"")) {
      uint8_t t[4];
      if (old->Size() >= 4 && old->Read(driver->Volume(), 0, t, 4) == 4) oldTag = Common::GetLE32(t);
      had = true;
    }
  }
  if (had) {
    // A later point replaces the one before, in one write when it can.
    if (spread || !ReplaceResidentValue(driver, n, kAttrReparsePoint, data, size)) {
      AttributeWriter writer(mft, mft.Clusters(), n, kAttrReparsePoint, u"");
      writer.Write(0, data, size);
      AttributeWriter(mft, mft.Clusters(), n, kAttrReparsePoint, u"").SetSize(size);
    }
  } else {
    InsertSpreading(file, ResidentAttribute(kAttrReparsePoint, u"", std::vector<uint8_t>(data, data + size), false),
                    held);
  }
  driver->Volume().Flush();
  const uint32_t attributes = file.GetFileAttributes() | kAttributeReparse;
  const uint64_t reference = file.GetFileReference();
  if (had && oldTag != tag) driver->Reparses().Remove(oldTag, reference);
  driver->Reparses().Add(tag, reference);
  FileInfoChange si;
  si.hasAttributes = true;
  si.attributes = attributes;
  file.UpdateStandardInformation(si, false);
  FileInfoChange names = si;
  // A directory's names keep the bit that says they name one.
  if (RecordFlags(mft.Record(n)->data()) & kRecordIsDirectory) names.attributes |= kFileNameDirectory;
  names.hasReparseTag = true;
  names.reparseTag = tag;
  file.UpdateFileNames(names, false);
}

}  // namespace ntfs

#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_index.h"

namespace ntfs {

uint32_t NTFSDirectory::ReadReparseData(const std::u16string& leaf, uint8_t* buffer, uint32_t size) {
  std::unique_ptr<IndexCursor> cursor = Lookup(leaf);
  std::shared_ptr<FileRecord> record = ntfs_->OpenFileRecord(Common::GetLE64(cursor->Entry()), true);
  cursor.reset();
  auto reparse = record->GetAttribute(kAttrReparsePoint, u"");
  if (!reparse) return 0;
  if (reparse->Size() > size || reparse->Size() > kMaxReparseBytes) Corrupted(COMMON_LINE_TAG);
  const uint32_t length = static_cast<uint32_t>(reparse->Size());
  if (reparse->Read(ntfs_->Volume(), 0, buffer, length) != length) Corrupted(COMMON_LINE_TAG);
  return length;
}

}  // namespace ntfs
