#pragma once
// Questions about a portion, a stage's objects and the file-system kinds that
// operations of several kinds ask; answered from the model alone, without
// touching a device.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class PortionImpl;
class StageImpl;

// Where a portion lies when it lies in one piece on one disk.
struct PortionPlacement {
  // The portion's total length as its location summary gives it.
  uint64_t length = 0;
  // 1 when the location has exactly one extent; the fields below are set
  // only then.
  uint32_t singleExtent = 0;
  uint64_t start = 0;
  uint32_t hasDisk = 0;
  ObjectHandle disk;
};

// The scheme-type bit of the portion's location: MBR 2, GPT 8, LDM 16, raw
// 1, Apple 4, md 32; 0 for an archive or unsupported location.
uint32_t GetPortionSchemeType(const PortionImpl& portion);
PortionPlacement GetPortionPlacement(const PortionImpl& portion);

// The persistent text of the stage's object with the id; empty when no
// object has it. A computer of the stage that has gone throws 0x101C05, an
// archive 0x101C0E, whether the id is found or not.
std::string GetPersistentIdText(const StageImpl& stage, InternalID id);
// The same for the id the handle was made for; the empty handle names none.
std::string GetPersistentIdTextByHandle(const StageImpl& stage, const ObjectHandle& handle);

// The file-system kinds the operations offer, in kind order: every kind of
// the model but ReFS (11).
std::vector<uint32_t> GetFsKindList();

}  // namespace Fdisk
