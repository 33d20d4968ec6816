#pragma once
// The objects through which a driver hands out one entry as typed pieces
// and takes such pieces back.
#include <cstdint>

#include "fsdrivers/framework/file_system_driver.h"

// Piece kinds; the low byte picks the consumer's sink.
namespace BackupPieceKind {
constexpr uint32_t kAttributes = 1;     // one u32, little-endian; 0x10 marks a directory
constexpr uint32_t kWindowsStream = 2;  // stream headers, each with its name and data
constexpr uint32_t kEncryptedRaw = 3;
constexpr uint32_t kContent = 4;
constexpr uint32_t kTimes = 5;  // u64 modification, u64 creation, ms since 1970
}  // namespace BackupPieceKind

class FileSystemDriver::BackupObject {
 public:
  virtual ~BackupObject() = default;
  // Writes the next piece of `kind` (at most `size` bytes, at a buffer that
  // is a multiple of `alignment`) and describes the one after it; 0 when the
  // buffer was too small (size raised) or nothing was left (kind 0).
  virtual uint32_t Read(void* buffer) = 0;

  uint32_t kind = 0;  // 0: nothing more
  uint32_t size = 0x10000;
  uint32_t alignment = 1;
};

class FileSystemDriver::RestoreObject {
 public:
  virtual ~RestoreObject() = default;
  // Offers bytes of one kind, possibly split anywhere; answers how many it took.
  virtual uint32_t Write(uint32_t kind, const void* data, uint32_t size) = 0;
};
