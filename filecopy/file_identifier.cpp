/*
 * Keeps an identifier's name and identity in a single allocation that clones share by counting
 * references. The contents are written before the block is handed out and not changed afterwards,
 * so only the count needs atomic access.
 */
#include "filecopy/file_identifier.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

struct the_identifier::Block {
  std::atomic<uint32_t> count;
  const uint8_t* identity;
  char16_t name[1];  // the name, its NUL, then the identity bytes
};

namespace {

// Never freed: its count starts at one that nobody gives back.
the_identifier::Block emptyBlock{{1}, nullptr, {0}};

the_identifier::Block* Share(the_identifier::Block* block) noexcept {
  // Relaxed order is enough, because the caller already holds a reference or names the static
  // block.
  block->count.fetch_add(1, std::memory_order_relaxed);
  return block;
}

the_identifier::Block* MakeBlock(const char16_t* name, const void* identity, uint32_t identityLength) noexcept {
  if (name == nullptr) name = u"";
  size_t units = 0;
  while (name[units] != 0) ++units;
  if (units == 0 && identityLength == 0) return Share(&emptyBlock);
  // For "ab" with 8 identity bytes, 6 bytes of text including the NUL and 8 of identity follow the
  // header. The identity starts right after the NUL, with no alignment promised.
  const size_t bytes = offsetof(the_identifier::Block, name) + (units + 1) * sizeof(char16_t) + identityLength;
  void* memory = std::malloc(bytes);
  // Out of memory yields an identifier with an empty name and no identity, not an error.
  if (memory == nullptr) return Share(&emptyBlock);
  auto* block = static_cast<the_identifier::Block*>(memory);
  new (&block->count) std::atomic<uint32_t>(1);
  std::memcpy(block->name, name, (units + 1) * sizeof(char16_t));
  if (identityLength == 0) {
    block->identity = nullptr;
  } else {
    uint8_t* at = reinterpret_cast<uint8_t*>(block->name + units + 1);
    std::memcpy(at, identity, identityLength);
    block->identity = at;
  }
  return block;
}

}  // namespace

the_identifier::the_identifier(const char16_t* name, const void* identity, uint32_t identityLength)
    : block_(MakeBlock(name, identity, identityLength)) {}

the_identifier::~the_identifier() {
  // The last owner frees; acquire-release makes the other owners' use of the block end before
  // that.
  if (block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1 && block_ != &emptyBlock) {
    block_->count.~atomic();
    std::free(block_);
  }
}

file_identifier* the_identifier::Clone() const {
  void* memory = ::operator new(sizeof(the_identifier), std::nothrow);
  if (memory == nullptr) return nullptr;
  // The reference is taken only after the allocation succeeded, so a failed clone leaves the count
  // unchanged.
  return new (memory) the_identifier(Share(block_));
}

const char16_t* the_identifier::GetName() const { return block_->name; }

const uint8_t* the_identifier::GetIdentity() const noexcept { return block_->identity; }

const char16_t* IdentifierName(const file_identifier* id) noexcept {
  // A null id also ends up here as null. The returned name lives as long as some identifier holds
  // its block.
  const auto* general = dynamic_cast<const the_identifier*>(id);
  return general != nullptr ? general->GetName() : nullptr;
}
