#pragma once
// GRUB's image for UEFI start: a PE/COFF executable whose embedded prefix
// names the folder (and maybe the device) "grub.cfg" is read from. The
// prefix is read and written in its own field only; the field keeps its
// size and no PE field (the checksum neither) is touched.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub2_boot_info.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class rio_file;

namespace qir {
namespace Grub2 {

constexpr uint32_t kPeHeaderOffset = 0x80;
constexpr uint32_t kPeHeaderBytes = 48;
constexpr uint32_t kPeSectionBytes = 40;
// The module section is the one the BIOS core image carries.
constexpr uint32_t kModsMagic = kModuleInfoMagic;
// A ".text" opening with a short jump over 0x4E bytes keeps a fixed field.
constexpr uint32_t kJumpPrefixOffset = 8;
constexpr uint32_t kJumpPrefixBytes = 72;

enum PeMachine : uint32_t { kMachineOther = 0, kMachineI386 = 1, kMachineX64 = 2 };

// The file's pending error is thrown after each step; a short move records
// `shortCode` first.
void SeekChecked(rio_file& file, uint64_t offset);
void ReadChecked(rio_file& file, void* buffer, uint32_t size, uint32_t shortCode);
void WriteChecked(rio_file& file, const void* buffer, uint32_t size, uint32_t shortCode);

class PEHeader {
 public:
  virtual ~PEHeader() = default;
  virtual void Read(rio_file& file) = 0;
  virtual uint32_t GetEntryPoint() const = 0;
  virtual uint32_t GetMachine() const = 0;
  // (PointerToRawData, SizeOfRawData) of the first section of that name;
  // (0, 0) when none. Names of 0 or more than 8 characters throw.
  virtual std::pair<uint32_t, uint32_t> FindSection(const std::string& name) const = 0;

  static boost::shared_ptr<PEHeader> Create(rio_file& file);
};

class Grub2UefiImage {
 public:
  virtual ~Grub2UefiImage() = default;
  virtual std::string GetPrefix() const = 0;
  // False, nothing changed, when the text and its NUL do not fit the field.
  virtual bool SetPrefix(const std::string& prefix) = 0;
  virtual void Save() = 0;
  // Where the field lies in the file and how long it is.
  virtual uint64_t GetFieldOffset() const = 0;
  virtual int64_t GetFieldSize() const = 0;

  static boost::shared_ptr<Grub2UefiImage> Create(const boost::shared_ptr<partition_info>& partition,
                                                  const std::u16string& imagePath);
};

// The field of an open image: its file offset and size; throws as creation
// does.
std::pair<uint64_t, int64_t> LocatePrefixField(rio_file& file);
// The field located and the prefix read from it (up to its first NUL).
std::string ReadPrefixField(rio_file& file, std::pair<uint64_t, int64_t>& field);
// `prefix` and zeros to the field's end; the text and its NUL must fit.
void WritePrefixField(rio_file& file, const std::pair<uint64_t, int64_t>& field, const std::string& prefix);

}  // namespace Grub2
}  // namespace qir
