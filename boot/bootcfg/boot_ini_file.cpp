#include "boot/bootcfg/boot_ini_file.h"

#include <memory>
#include <vector>

#include "common/file.h"

namespace qir {
namespace {

constexpr char16_t kIni[] = u"boot.ini";
constexpr char16_t kNew[] = u"boot.new";
constexpr char16_t kOld[] = u"boot.old";
constexpr uint32_t kUnknownAttributes = 0xFFFFFFFFu;
constexpr uint32_t kLargestText = 1u << 20;

bool Exists(rio_dir& dir, const char16_t* name, uint32_t* attributes = nullptr) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetEntryIterator(name));
  dir.TakeError();
  if (!entry || entry->LastError().Failed()) return false;
  if (attributes) *attributes = entry->GetAttributes();
  return true;
}

// Runs one directory step; false when it left an error.
bool Step(rio_dir& dir) { return !dir.TakeError().Failed(); }

// A file system without a settable attribute word (the NTFS driver) has
// nothing to clear or keep: that is no failure.
bool SetAttributes(rio_dir& dir, const char16_t* name, uint32_t attributes) {
  dir.SetFileAttributes(name, attributes);
  const Common::Error e = dir.TakeError();
  return !e.Failed() || e.Code() == Common::kErrNotSupported;
}

bool Remove(rio_dir& dir, const char16_t* name) {
  if (!Exists(dir, name)) return true;
  if (!SetAttributes(dir, name, 0)) return false;
  dir.DeleteFile(name);
  return Step(dir);
}

// Flushes the volume through a file on it: the drivers flush everything
// they hold, up to the device, on a file's flush.
bool FlushVolume(rio_dir& dir, const char16_t* name) {
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(name, false));
  if (!file) {
    dir.TakeError();
    return false;
  }
  file->Flush();
  return !file->LastError().Failed();
}

bool ReadWhole(rio_dir& dir, const char16_t* name, std::string& text) {
  std::unique_ptr<ri_file> file(dir.OpenFile(name, false));
  if (!file) {
    dir.TakeError();
    return false;
  }
  const uint64_t size = file->GetSize();
  if (file->LastError().Failed() || size > kLargestText) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t got = 0;
  if (size != 0) file->Read(&bytes[0], static_cast<uint32_t>(size), got);
  if (got != size || (size != 0 && file->LastError().Failed())) return false;
  text.swap(bytes);
  return true;
}

bool KeepAttributes(rio_dir& dir, const char16_t* name, uint32_t attributes) {
  if (attributes == kUnknownAttributes || attributes == 0) return true;
  return SetAttributes(dir, name, attributes);
}

// A missing boot.ini beside "boot.new" or "boot.old": the new text was
// flushed before the old file stepped aside, so a present "boot.new" is
// whole.
bool Recover(rio_dir& dir) {
  uint32_t attributes = kUnknownAttributes;
  const bool haveOld = Exists(dir, kOld, &attributes);
  if (Exists(dir, kNew)) {
    dir.Rename(kNew, kIni);
    if (!Step(dir)) return false;
    if (!KeepAttributes(dir, kIni, attributes)) return false;
    if (haveOld && !Remove(dir, kOld)) return false;
  } else if (haveOld) {
    dir.Rename(kOld, kIni);
    if (!Step(dir)) return false;
  } else {
    return false;
  }
  return FlushVolume(dir, kIni);
}

}  // namespace

bool ReadBootIni(rio_dir& directory, std::string& text) {
  if (!Exists(directory, kIni) && !Recover(directory)) return false;
  return ReadWhole(directory, kIni, text);
}

bool WriteBootIni(rio_dir& directory, const std::string& text) {
  if (text.size() > kLargestText) return false;
  uint32_t attributes = kUnknownAttributes;
  if (!Exists(directory, kIni, &attributes)) return false;
  if (!Remove(directory, kNew) || !Remove(directory, kOld)) return false;
  {
    std::unique_ptr<ro_file> created(directory.CreateFile(kNew, false, nullptr));
    if (!created) {
      directory.TakeError();
      return false;
    }
    uint32_t put = 0;
    if (!text.empty()) created->Write(text.data(), static_cast<uint32_t>(text.size()), put);
    if (created->LastError().Failed() || put != text.size()) return false;
    // The new text is on the disk before the old file steps aside.
    created->Flush();
    if (created->LastError().Failed()) return false;
  }
  if (!SetAttributes(directory, kIni, 0)) return false;
  directory.Rename(kIni, kOld);
  if (!Step(directory)) return false;
  directory.Rename(kNew, kIni);
  if (!Step(directory)) return false;
  if (!KeepAttributes(directory, kIni, attributes)) return false;
  directory.DeleteFile(kOld);
  if (!Step(directory)) return false;
  return FlushVolume(directory, kIni);
}

}  // namespace qir
