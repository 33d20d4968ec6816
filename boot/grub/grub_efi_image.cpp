#include "boot/grub/grub_efi_image.h"

#include <cstring>
#include <memory>

#include "boot/grub/grub_files.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace Grub2 {
namespace {

const char kEfiTextSection[] = ".text";
const char kEfiModsSection[] = "mods";

[[noreturn]] void ThrowEfiImage(uint64_t tag, uint32_t code) { throw Common::FileError(tag, code); }

void ThrowEfiPending(file_object& file) {
  if (file.LastError().Failed()) throw file.TakeError();
}

class PEHeaderImpl : public PEHeader {
 public:
  void Read(rio_file& file) override {
    sections_.clear();
    SeekChecked(file, kPeHeaderOffset);
    ReadChecked(file, header_, kPeHeaderBytes, Common::kErrFileEnd);
    const uint16_t machine = Common::GetLE16(header_ + 4);
    if (machine != 0x14C && machine != 0x8664) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
    const uint16_t count = Common::GetLE16(header_ + 6);
    if (count == 0) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    const uint16_t magic = Common::GetLE16(header_ + 0x18);
    if (magic != 0x10B && magic != 0x20B) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
    entryPoint_ = Common::GetLE32(header_ + 0x28);
    tableOffset_ = 0x98 + Common::GetLE16(header_ + 0x14);
    sections_.assign(static_cast<size_t>(count) * kPeSectionBytes, 0);
    SeekChecked(file, tableOffset_);
    ReadChecked(file, sections_.data(), static_cast<uint32_t>(sections_.size()), Common::kErrFileEnd);
  }
  uint32_t GetEntryPoint() const override { return entryPoint_; }
  uint32_t GetMachine() const override {
    const uint16_t machine = Common::GetLE16(header_ + 4);
    return machine == 0x14C ? kMachineI386 : machine == 0x8664 ? kMachineX64 : kMachineOther;
  }
  std::pair<uint32_t, uint32_t> FindSection(const std::string& name) const override {
    if (name.empty() || name.size() > 8) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
    for (size_t at = 0; at + kPeSectionBytes <= sections_.size(); at += kPeSectionBytes) {
      const uint8_t* record = sections_.data() + at;
      const size_t length = record[7] != 0 ? 8 : strnlen(reinterpret_cast<const char*>(record), 8);
      if (length == name.size() && std::memcmp(record, name.data(), length) == 0)
        return {Common::GetLE32(record + 20), Common::GetLE32(record + 16)};
    }
    return {0, 0};
  }

 private:
  uint8_t header_[kPeHeaderBytes] = {};
  uint32_t entryPoint_ = 0;
  std::vector<uint8_t> sections_;
  uint32_t tableOffset_ = 0;
};

// The root of the partition and the image opened for reading and writing;
// both go with the object.
class OpenImage {
 public:
  OpenImage(const boost::shared_ptr<partition_info>& partition, const std::u16string& path) : handle_(partition) {
    rio_dir* root = partition ? handle_.Root() : nullptr;
    if (root == nullptr) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrFileOpen);
    const char16_t* rest = path.c_str();
    std::unique_ptr<rio_dir> parent(root->OpenDirectoryPath(&rest));
    if (parent && rest != nullptr && std::u16string(rest).find_first_of(u"/\\") == std::u16string::npos)
      file_.reset(parent->OpenFileReadWrite(rest, false));
    if (!file_ || file_->LastError().Failed()) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  rio_file& File() { return *file_; }

 private:
  OwnedDirHandle handle_;
  std::unique_ptr<rio_file> file_;
};

class Grub2UefiImageImpl : public Grub2UefiImage {
 public:
  Grub2UefiImageImpl(const boost::shared_ptr<partition_info>& partition, const std::u16string& path)
      : partition_(partition), path_(path) {
    OpenImage image(partition_, path_);
    std::pair<uint64_t, int64_t> field;
    prefix_ = ReadPrefixField(image.File(), field);
    fieldOffset_ = field.first;
    fieldSize_ = field.second;
  }
  std::string GetPrefix() const override { return prefix_; }
  bool SetPrefix(const std::string& prefix) override {
    if (static_cast<int64_t>(prefix.size()) + 1 > fieldSize_) return false;
    prefix_ = prefix;
    return true;
  }
  void Save() override {
    OpenImage image(partition_, path_);
    WritePrefixField(image.File(), {fieldOffset_, fieldSize_}, prefix_);
    image.File().Flush();
    ThrowEfiPending(image.File());
  }
  uint64_t GetFieldOffset() const override { return fieldOffset_; }
  int64_t GetFieldSize() const override { return fieldSize_; }

 private:
  boost::shared_ptr<partition_info> partition_;
  std::u16string path_;
  uint64_t fieldOffset_ = 0;
  int64_t fieldSize_ = 0;
  std::string prefix_;
};

}  // namespace

void SeekChecked(rio_file& file, uint64_t offset) {
  file.Seek(offset);
  ThrowEfiPending(file);
}

void ReadChecked(rio_file& file, void* buffer, uint32_t size, uint32_t shortCode) {
  uint32_t count = 0;
  file.Read(buffer, size, count);
  if (count < size) file.SetError(Common::FileError(COMMON_LINE_TAG, shortCode));
  ThrowEfiPending(file);
}

void WriteChecked(rio_file& file, const void* buffer, uint32_t size, uint32_t shortCode) {
  uint32_t count = 0;
  file.Write(buffer, size, count);
  if (count < size) file.SetError(Common::FileError(COMMON_LINE_TAG, shortCode));
  ThrowEfiPending(file);
}

boost::shared_ptr<PEHeader> PEHeader::Create(rio_file& file) {
  boost::shared_ptr<PEHeader> header(new PEHeaderImpl());
  header->Read(file);
  return header;
}

std::pair<uint64_t, int64_t> LocatePrefixField(rio_file& file) {
  const boost::shared_ptr<PEHeader> header = PEHeader::Create(file);
  const std::pair<uint32_t, uint32_t> text = header->FindSection(kEfiTextSection);
  if (text.first == 0) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  uint8_t jump[2] = {};
  SeekChecked(file, text.first);
  ReadChecked(file, jump, sizeof(jump), Common::kErrFileEnd);
  if (jump[0] == 0xEB && jump[1] == 0x4E) return {uint64_t(text.first) + kJumpPrefixOffset, kJumpPrefixBytes};

  const std::pair<uint32_t, uint32_t> mods = header->FindSection(kEfiModsSection);
  const uint32_t machine = header->GetMachine();
  if (machine != kMachineI386 && machine != kMachineX64) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (mods.first == 0) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
  // The section is read whole; a size past the file ends the read short
  // before any buffer grows beyond what the file holds.
  const uint64_t fileSize = file.GetSize();
  ThrowEfiPending(file);
  if (uint64_t(mods.first) + mods.second > fileSize) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrFileEnd);
  std::vector<uint8_t> section(mods.second, 0);
  SeekChecked(file, mods.first);
  ReadChecked(file, section.data(), mods.second, Common::kErrFileEnd);
  const uint32_t infoBytes = machine == kMachineI386 ? 12 : 24;
  if (section.size() < infoBytes || Common::GetLE32(section.data()) != kModsMagic)
    ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
  const uint64_t first = machine == kMachineI386 ? Common::GetLE32(section.data() + 4)
                                                 : static_cast<uint32_t>(Common::GetLE64(section.data() + 8));
  const uint64_t end = machine == kMachineI386 ? Common::GetLE32(section.data() + 8)
                                               : static_cast<uint32_t>(Common::GetLE64(section.data() + 16));
  if (first > end || end > section.size()) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
  for (uint64_t at = first; at + 8 <= end;) {
    const uint32_t type = Common::GetLE32(section.data() + at);
    const uint32_t size = Common::GetLE32(section.data() + at + 4);
    if (size < 8 || at + size > end) break;
    if (type == kPrefixModule) return {uint64_t(mods.first) + at + 8, int64_t(size) - 8};
    at += size;
  }
  ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
}

std::string ReadPrefixField(rio_file& file, std::pair<uint64_t, int64_t>& field) {
  field = LocatePrefixField(file);
  std::vector<char> bytes(static_cast<size_t>(field.second), 0);
  SeekChecked(file, field.first);
  ReadChecked(file, bytes.data(), static_cast<uint32_t>(bytes.size()), Common::kErrFileEnd);
  if (bytes.empty() || bytes.back() != 0) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  return std::string(bytes.data());
}

void WritePrefixField(rio_file& file, const std::pair<uint64_t, int64_t>& field, const std::string& prefix) {
  if (static_cast<int64_t>(prefix.size()) + 1 > field.second) ThrowEfiImage(COMMON_LINE_TAG, Common::kErrNotSupported);
  std::vector<char> bytes(static_cast<size_t>(field.second), 0);
  std::memcpy(bytes.data(), prefix.c_str(), prefix.size() + 1);
  SeekChecked(file, field.first);
  WriteChecked(file, bytes.data(), static_cast<uint32_t>(bytes.size()), Common::kErrDiskFull);
}

boost::shared_ptr<Grub2UefiImage> Grub2UefiImage::Create(const boost::shared_ptr<partition_info>& partition,
                                                         const std::u16string& imagePath) {
  return boost::shared_ptr<Grub2UefiImage>(new Grub2UefiImageImpl(partition, imagePath));
}

}  // namespace Grub2
}  // namespace qir
