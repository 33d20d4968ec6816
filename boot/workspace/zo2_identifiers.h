#pragma once
// Identities of engine objects in the workspace, and a place on a disk.
// An engine handle names one object on every stage: the real one and each
// virtual copy give it the same number, so the identifiers of a snapshot
// and of the changed stage compare equal by number alone.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "engine/core/base/object_bases.h"

namespace qir {

template <class Interface, class Self>
class zo2_identifier : public identifier_base<Interface> {
 public:
  using Base = typename Interface::basic_identifier;

  explicit zo2_identifier(const Fdisk::ObjectHandle& handle) : handle_(handle) {}
  bool equals(const Base& other) const override { return other.equals_zo2(static_cast<const Self&>(*this)); }
  bool equals_zo2(const Self& other) const override { return handle_.GetNumber() == other.handle_.GetNumber(); }
  // The number, as equals_zo2 compares it, behind a mark of the kind.
  bool lookup_key(std::string& key) const override {
    const uint32_t number = handle_.GetNumber();
    key.assign(1, 'E');
    for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>((number >> shift) & 0xFF));
    return true;
  }
  // The caller owns the copy.
  virtual Self* clone() const { return new Self(handle_); }
  const Fdisk::ObjectHandle& GetHandle() const noexcept { return handle_; }

 private:
  Fdisk::ObjectHandle handle_;
};

class zo2_computer_identifier : public zo2_identifier<computer_identifier, zo2_computer_identifier> {
 public:
  using zo2_identifier::zo2_identifier;
};

class zo2_disk_identifier : public zo2_identifier<disk_identifier, zo2_disk_identifier> {
 public:
  using zo2_identifier::zo2_identifier;
};

class zo2_partition_identifier : public zo2_identifier<partition_identifier, zo2_partition_identifier> {
 public:
  using zo2_identifier::zo2_identifier;
};

class zo2_volume_location : public volume_location_base {
 public:
  zo2_volume_location(boost::shared_ptr<disk_info> disk, uint64_t start, uint64_t size)
      : disk_(std::move(disk)), start_(start), size_(size) {}
  boost::shared_ptr<disk_info> get_disk() const override { return disk_; }
  uint64_t get_start() const override { return start_; }
  uint64_t get_size() const override { return size_; }
  // Asks get_disk, so a subclass decides which disk the copy names. The
  // caller owns the copy.
  virtual zo2_volume_location* clone() const { return new zo2_volume_location(get_disk(), start_, size_); }

 private:
  boost::shared_ptr<disk_info> disk_;
  uint64_t start_;
  uint64_t size_;
};

}  // namespace qir
