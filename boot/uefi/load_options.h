#pragma once
// EFI load options: attributes, a description and a device path naming the
// partition and file of a loader. Parse and Serialize cover the bytes up to
// the end of the file path list; the optional data after it is the boot
// entry's.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace Uefi {

// A cursor over a variable's bytes that never moves past them: a read that
// would is cut at the end and marks the reader overrun.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, uint32_t size) : position_(data), remaining_(size) {}
  const uint8_t* Position() const { return position_; }
  uint32_t Remaining() const { return remaining_; }
  bool Overrun() const { return overrun_; }
  // False (and overrun) when fewer than n bytes are left; nothing consumed then.
  bool Take(uint32_t n, const uint8_t** bytes = nullptr);
  void Skip(uint32_t n);
  // Code units up to the first NUL, the reader past the NUL; a string
  // without one takes what is left and marks the reader overrun.
  std::u16string ReadString();

 private:
  const uint8_t* position_;
  uint32_t remaining_;
  bool overrun_ = false;
};

// Each code unit low byte first, then a NUL unit; stops at an embedded NUL.
void AppendString(std::vector<uint8_t>& out, const std::u16string& text);

constexpr uint8_t kMediaType = 0x04;
constexpr uint8_t kHardDriveSubType = 0x01;
constexpr uint8_t kFilePathSubType = 0x04;
constexpr uint8_t kEndType = 0x7F;
constexpr uint16_t kHardDriveNodeLength = 42;

constexpr uint32_t kSchemeMbr = 2;
constexpr uint32_t kSchemeGpt = 8;
constexpr uint32_t kSchemeNeither = 0x8000;

// Identity header of every node kind.
struct EfiDevicePath {
  uint8_t type = 0;
  uint8_t subType = 0;
  uint16_t length = 0;
};

// The node's 42 bytes exactly as written (the header repeated inside).
struct HardDrivePath : EfiDevicePath {
  uint8_t image[kHardDriveNodeLength] = {};
};

struct FileDevicePath : EfiDevicePath {
  std::u16string pathName;
};

struct CommonDevicePath : EfiDevicePath {
  std::vector<uint8_t> data;
};

class LoadOptions {
 public:
  virtual ~LoadOptions() = default;
  static Common::Error Create(boost::shared_ptr<LoadOptions>& out);

  virtual Common::Error CopyHardDrivePath(const boost::shared_ptr<LoadOptions>& other) = 0;
  virtual Common::Error GetDescription(std::u16string& out) const = 0;
  virtual Common::Error GetFilePath(std::u16string& out) const = 0;
  virtual Common::Error GetPartitionGuid(uint8_t out[16]) const = 0;
  virtual Common::Error GetPartitionStart(uint64_t& out) const = 0;
  virtual Common::Error GetPartitionSize(uint64_t& out) const = 0;
  virtual Common::Error GetMbrSignature(uint32_t& out) const = 0;
  virtual Common::Error GetPartitionNumber(uint32_t& out) const = 0;
  virtual Common::Error GetPartitionScheme(uint32_t& out) const = 0;
  virtual Common::Error SetDescription(const std::u16string& text) = 0;
  virtual Common::Error SetFilePath(const std::u16string& path) = 0;
  virtual Common::Error SetPartitionGuid(const uint8_t guid[16]) = 0;
  virtual Common::Error SetMbrSignature(uint32_t signature) = 0;
  virtual Common::Error SetPartitionStart(uint64_t start) = 0;
  virtual Common::Error SetPartitionSize(uint64_t size) = 0;
  virtual Common::Error SetPartitionNumber(uint32_t number) = 0;
};

class LoadOptionsImpl : public LoadOptions {
 public:
  LoadOptionsImpl() = default;
  // Shares the node objects with the source.
  LoadOptionsImpl(const LoadOptionsImpl&) = default;
  LoadOptionsImpl& operator=(const LoadOptionsImpl&) = default;

  Common::Error CopyHardDrivePath(const boost::shared_ptr<LoadOptions>& other) override;
  Common::Error GetDescription(std::u16string& out) const override;
  Common::Error GetFilePath(std::u16string& out) const override;
  Common::Error GetPartitionGuid(uint8_t out[16]) const override;
  Common::Error GetPartitionStart(uint64_t& out) const override;
  Common::Error GetPartitionSize(uint64_t& out) const override;
  Common::Error GetMbrSignature(uint32_t& out) const override;
  Common::Error GetPartitionNumber(uint32_t& out) const override;
  Common::Error GetPartitionScheme(uint32_t& out) const override;
  Common::Error SetDescription(const std::u16string& text) override;
  Common::Error SetFilePath(const std::u16string& path) override;
  Common::Error SetPartitionGuid(const uint8_t guid[16]) override;
  Common::Error SetMbrSignature(uint32_t signature) override;
  Common::Error SetPartitionStart(uint64_t start) override;
  Common::Error SetPartitionSize(uint64_t size) override;
  Common::Error SetPartitionNumber(uint32_t number) override;

  bool IsPathListEmpty() const { return filePathList.empty(); }
  bool HasHardDriveAndFilePath() const;
  Common::Error Parse(ByteReader& reader);
  Common::Error Serialize(std::vector<uint8_t>& out);

  uint32_t attributes = 1;
  uint16_t filePathListLength = 0;
  std::u16string description;
  std::vector<boost::shared_ptr<EfiDevicePath>> filePathList;

 private:
  HardDrivePath* FindHardDrive() const;
  FileDevicePath* FindFilePath() const;
  HardDrivePath* HardDriveForWrite(bool mbrTyped);
};

// Whether an option may be written to its variable: 0x12F000D with the
// failing step's error as reason, or success.
Common::Error CheckLoadOptions(const LoadOptionsImpl& option);

}  // namespace Uefi
