/*
 * Answers partition queries from a plain set of fields, so a test can state a partition's device,
 * label, UUID, role and disk without building a disk. The factory function at the end moves the
 * fields into the record, which gives them back unchanged until the role is set anew.
 */
#pragma once
// A partition record that answers what the test wrote, for the lookups and
// texts that read only its fields. CreatePartitionInfo makes the real one.
#include <string>

#include "boot/restore_linux/partition_mapping.h"

namespace RestoreLinuxTest {

struct StubFields {
  std::string device;
  std::u16string label;
  std::string uuid;
  uint32_t role = RestoreAnywhere::kRoleUnknown;
  std::u16string diskName;
  uint32_t scheme = 1;
};

class StubPartitionInfo : public RestoreAnywhere::PartitionInfo {
 public:
  explicit StubPartitionInfo(StubFields fields) : f_(std::move(fields)) {}
  RestoreAnywhere::GrubLocation GetLocation() const override { return {}; }
  std::string GetDeviceName() override { return f_.device; }
  std::u16string GetLabel() override { return f_.label; }
  std::string GetUuid() override { return f_.uuid; }
  // Null, so such a record cannot serve code that has to read files on the partition.
  i_dir* GetRoot() override { return nullptr; }
  uint32_t GetRole() const override { return f_.role; }
  uint32_t GetFileSystemType() override { return 0; }
  std::u16string GetDiskName() const override { return f_.diskName; }
  uint32_t GetDiskSchemeType() const override { return f_.scheme; }
  std::string GetDiskText() const override { return {}; }
  boost::shared_ptr<RestoreAnywhere::PartitionID> GetPartitionID() const override { return {}; }
  // Returns a default error and drops the text: GetLabel still gives the label from the fields.
  Common::Error SetLabel(const std::u16string&) override { return {}; }
  void SetRole(uint32_t role) override { f_.role = role; }

 private:
  StubFields f_;
};

inline RestoreAnywhere::PartitionInfoPtr Stub(StubFields fields) {
  return RestoreAnywhere::PartitionInfoPtr(new StubPartitionInfo(std::move(fields)));
}

}  // namespace RestoreLinuxTest
