#pragma once
// The error of one on-disk table format: a type of its own per format, so a
// driver tells its table's layout failures from other engine errors, and the
// format's texts for its codes.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/error.h"

namespace Fdisk {

template <const char16_t* (*TextOf)(uint32_t) noexcept>
class TableError : public Fdisk::Error {
 public:
  TableError() noexcept = default;
  explicit TableError(const Common::Error& error) noexcept : Fdisk::Error(error) {}
  // A record of `code` with its text.
  TableError(uint64_t lineTag, uint32_t code) noexcept : Fdisk::Error(lineTag, code, TextOf(code)) {}

  [[noreturn]] static void Throw(uint64_t lineTag, uint32_t code) { throw TableError(lineTag, code); }
  [[noreturn]] static void Throw(const Common::Error& error) { throw TableError(error); }

  // A plain record of `code` with its text and no reason.
  static Common::Error Make(uint64_t lineTag, uint32_t code) noexcept {
    return Common::Error(lineTag, code, TextOf(code));
  }
};

}  // namespace Fdisk
