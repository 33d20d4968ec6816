#include "boot/uefi/efi_variable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "boot/uefi/uefi_errors.h"
#include "common/endian.h"
#include "common/probes.h"
#include "common/safe_close.h"
#include "common/text.h"

namespace Uefi {

namespace {

Common::Guid ParseGlobalGuid() {
  Common::Guid guid;
  if (!Common::Guid::FromString(guid, "8be4df61-93ca-11d2-aa0d-00e098032b8c")) return Common::Guid();
  return guid;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<VarsDirectory> gOwned;
VarsDirectory* gDirectory = nullptr;

}  // namespace

const Common::Guid EfiGlobalVariableGuid = ParseGlobalGuid();

std::string VariableDirectoryName(const std::u16string& name, const Common::Guid& vendor) {
  std::string text;
  Common::Utf16ToUtf8(text, name);
  std::string guid = Common::Guid::ToString(vendor);
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text + "-" + guid;
}

bool KernelVarsDirectory::IsUsable() { return IsDirectory(path_); }

bool KernelVarsDirectory::HasVariable(const std::string& dirName) {
  if (dirName.empty() || dirName[0] == '.' || dirName.find('/') != std::string::npos) return false;
  return IsDirectory(path_ + "/" + dirName);
}

Common::Error KernelVarsDirectory::ReadRawVar(const std::string& dirName, uint8_t* buffer, uint32_t capacity,
                                              uint32_t& got) {
  got = 0;
  const std::string file = path_ + "/" + dirName + "/raw_var";
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Common::ErrnoError(COMMON_LINE_TAG, kErrOpenFile);
  while (got < capacity) {
    const ssize_t n = read(fd, buffer + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Common::Error error = Common::ErrnoError(COMMON_LINE_TAG, kErrNotFound);
      Common::SafeClose(fd);
      return error;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  Common::SafeClose(fd);
  return Common::NoError;
}

Common::Error KernelVarsDirectory::WriteRecord(const std::string& dirName, const char* file, const uint8_t* record,
                                               uint32_t size, uint32_t& written) {
  written = 0;
  const std::string path = dirName.empty() ? path_ + "/" + file : path_ + "/" + dirName + "/" + file;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Common::ErrnoError(COMMON_LINE_TAG, kErrOpenFile);
  // The kernel takes a record in one write.
  ssize_t n;
  do n = write(fd, record, size);
  while (n < 0 && errno == EINTR);
  Common::Error error;
  if (n < 0)
    error = Common::ErrnoError(COMMON_LINE_TAG, kErrRecordSize);
  else
    written = static_cast<uint32_t>(n);
  Common::SafeClose(fd);
  return error;
}

bool KernelVarsDirectory::List(std::vector<std::pair<std::string, bool>>& entries) {
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, IsDirectory(path_ + "/" + name));
  }
  closedir(dir);
  return true;
}

Common::Error OpenEfivarsDirectory(VarsDirectory*& out) {
  if (gDirectory == nullptr) {
    const std::string root = Common::ProbeRoot();
    const std::string path = root + "/sys/firmware/efi/vars";
    if (root.empty())
      gOwned.reset(new KernelVarsDirectory(path));
    else
      gOwned.reset(new OfflineVarsDirectory(path));
    gDirectory = gOwned.get();
  }
  out = gDirectory;
  if (!gDirectory->IsUsable()) return Common::Error(COMMON_LINE_TAG, kErrVarsDirectory);
  return Common::NoError;
}

void ResetEfivarsDirectory(VarsDirectory* replacement) {
  gOwned.reset();
  gDirectory = replacement;
}

bool BuildRecord(uint8_t record[kRecordSize], const std::u16string& name, const Common::Guid& vendor,
                 uint32_t attributes, const uint8_t* data, uint32_t size) {
  if (name.size() > kMaxNameUnits || size > kRecordDataBytes) return false;
  std::memset(record, 0, kRecordSize);
  for (size_t i = 0; i < name.size(); ++i) Common::PutLE16(record + kRecordName + 2 * i, name[i]);
  vendor.ToBytes(record + kRecordGuid);
  Common::PutLE64(record + kRecordDataSize, size);
  if (size != 0) std::memcpy(record + kRecordData, data, size);
  Common::PutLE32(record + kRecordAttributes, attributes);
  return true;
}

boost::shared_ptr<Variable> Variable::Create(const Common::Guid& vendor, const std::u16string& name,
                                             uint32_t attributes) {
  return boost::shared_ptr<Variable>(new LinuxVariable(vendor, name, attributes));
}

Common::Error Variable::GetData(const uint8_t*& data, uint32_t& size) {
  Common::Error error = Read();
  if (error.Failed()) return error;
  data = data_.data();
  size = static_cast<uint32_t>(data_.size());
  return Common::NoError;
}

Common::Error Variable::SetData(const uint8_t* data, uint32_t size) {
  const std::vector<uint8_t> oldData = data_;
  const bool oldValid = valid_;
  data_.assign(data, data + size);
  valid_ = true;
  Common::Error error = Write();
  if (error.Failed()) {
    data_ = oldData;
    valid_ = oldValid;
  }
  return error;
}

Common::Error Variable::Delete() { return SetData(nullptr, 0); }

bool Variable::Exists() { return Read().Code() != kErrNotFound; }

LinuxVariable::LinuxVariable(const Common::Guid& vendor, const std::u16string& name, uint32_t attributes)
    : Variable(vendor, name, attributes) {
  std::memset(record_, 0, sizeof record_);
}

Common::Error LinuxVariable::OpenVariableDirectory(VarsDirectory*& root, std::string& dirName) {
  dirName = VariableDirectoryName(name_, vendor_);
  if (!root->HasVariable(dirName)) return Common::Error(COMMON_LINE_TAG, kErrNotFound);
  return Common::NoError;
}

Common::Error LinuxVariable::Read() {
  if (valid_) return Common::NoError;
  VarsDirectory* root = nullptr;
  Common::Error error = OpenEfivarsDirectory(root);
  if (error.Failed()) return error;
  std::string dirName;
  error = OpenVariableDirectory(root, dirName);
  if (error.Failed()) return error;
  // One byte more than a record, so that a longer file is noticed.
  uint8_t buffer[kRecordSize + 1];
  uint32_t got = 0;
  error = root->ReadRawVar(dirName, buffer, sizeof buffer, got);
  if (error.Failed()) return error;
  if (got != kRecordSize) return Common::Error(COMMON_LINE_TAG, kErrRecordSize);
  const uint64_t size = Common::GetLE64(buffer + kRecordDataSize);
  if (size > kRecordDataBytes) return Common::Error(COMMON_LINE_TAG, kErrRecordSize);
  std::memcpy(record_, buffer, kRecordSize);
  haveRecord_ = true;
  data_.assign(record_ + kRecordData, record_ + kRecordData + size);
  valid_ = true;
  return Common::NoError;
}

Common::Error LinuxVariable::Write() {
  if (!valid_) return Common::Error(COMMON_LINE_TAG, kErrNotRead);
  if (name_.size() > kMaxNameUnits || data_.size() > kRecordDataBytes)
    return Common::Error(COMMON_LINE_TAG, kErrRecordSize);
  VarsDirectory* root = nullptr;
  Common::Error error = OpenEfivarsDirectory(root);
  if (error.Failed()) return error;
  std::string dirName;
  error = OpenVariableDirectory(root, dirName);
  uint8_t record[kRecordSize];
  const char* file = nullptr;
  std::string target;
  if (!error.Failed()) {
    // Name, vendor and attributes as the kernel reported them; a variable
    // set without being read first has its record fetched now, or (when it
    // cannot be had) made from the object's own fields.
    if (!haveRecord_) {
      uint8_t buffer[kRecordSize + 1];
      uint32_t got = 0;
      if (!root->ReadRawVar(dirName, buffer, sizeof buffer, got).Failed() && got == kRecordSize)
        std::memcpy(record_, buffer, kRecordSize);
      else
        BuildRecord(record_, name_, vendor_, attributes_, nullptr, 0);
      haveRecord_ = true;
    }
    std::memcpy(record, record_, kRecordSize);
    std::memset(record + kRecordData, 0, kRecordDataBytes);
    if (!data_.empty()) std::memcpy(record + kRecordData, data_.data(), data_.size());
    Common::PutLE64(record + kRecordDataSize, data_.size());
    if (data_.empty()) {
      file = "del_var";
    } else {
      file = "raw_var";
      target = dirName;
      // The store holding these very bytes already: a rewrite would change
      // nothing and cost the store's barriers.
      uint8_t stored[kRecordSize + 1];
      uint32_t got = 0;
      if (!root->ReadRawVar(dirName, stored, sizeof stored, got).Failed() && got == kRecordSize &&
          std::memcmp(stored, record, kRecordSize) == 0) {
        std::memcpy(record_, record, kRecordSize);
        return Common::NoError;
      }
    }
  } else if (error.Code() == kErrNotFound) {
    BuildRecord(record, name_, vendor_, attributes_, data_.data(), static_cast<uint32_t>(data_.size()));
    file = "new_var";
  } else {
    return error;
  }
  uint32_t written = 0;
  error = root->WriteRecord(target, file, record, kRecordSize, written);
  if (error.Code() == kErrOpenFile) return error;
  if (error.Failed() || written != kRecordSize) {
    Common::Error shortWrite(COMMON_LINE_TAG, kErrRecordSize);
    if (error.Failed()) shortWrite.SetReason(error);
    return shortWrite;
  }
  std::memcpy(record_, record, kRecordSize);
  haveRecord_ = true;
  return Common::NoError;
}

}  // namespace Uefi
