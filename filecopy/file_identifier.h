#pragma once
// The general identifier of a directory entry: its 16-bit name and identity
// bytes that only the issuing tree reads back, all in one shared, immutable,
// reference-counted block, so copies cost no allocation and may be used on
// any thread.
#include <cstdint>

#include "common/file.h"

class the_identifier : public file_identifier {
 public:
  // A null name is the empty one. An empty name without identity bytes
  // shares one process-wide block and allocates nothing.
  the_identifier(const char16_t* name, const void* identity, uint32_t identityLength);
  ~the_identifier() override;
  file_identifier* Clone() const override;
  const char16_t* GetName() const override;
  // Null when there are none.
  const uint8_t* GetIdentity() const noexcept;

  // The block, for telling shared copies apart in tests.
  const void* SharedBlock() const noexcept { return block_; }

  struct Block;

 private:
  explicit the_identifier(struct Block* shared) noexcept : block_(shared) {}
  struct Block* block_;
};

// The name of an identifier that carries one, null for other kinds.
const char16_t* IdentifierName(const file_identifier* id) noexcept;
