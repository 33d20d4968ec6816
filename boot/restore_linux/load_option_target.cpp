#include "boot/restore_linux/load_option_target.h"

#include "common/line_tag.h"

namespace qir {

namespace {

constexpr uint32_t kMbrScheme = 2;
constexpr uint32_t kGptScheme = 8;

Common::Error NotPointed(uint64_t lineTag, const Common::Error* reason = nullptr) {
  Common::Error error(lineTag, LoadOptionCodes::kNotPointed);
  if (reason != nullptr) error.SetReason(*reason);
  return error;
}

}  // namespace

Common::Error RetargetLoadOption(const boost::shared_ptr<partition_info>& partition,
                                 boost::shared_ptr<Uefi::LoadOptions>& option) {
  if (!option) {
    const Common::Error made = Uefi::LoadOptions::Create(option);
    if (made.Failed() || !option) return NotPointed(COMMON_LINE_TAG, &made);
  }
  const boost::shared_ptr<disk_info> disk = partition ? partition->get_disk() : nullptr;
  const uint32_t scheme = disk ? disk->get_scheme_type() : 0;
  Common::Error set;
  if (scheme == kGptScheme) {
    const Common::Guid guid = partition->get_partition_guid();
    if (guid == Common::Guid()) return NotPointed(COMMON_LINE_TAG);
    uint8_t bytes[16];
    guid.ToBytes(bytes);
    set = option->SetPartitionGuid(bytes);
  } else if (scheme == kMbrScheme) {
    set = option->SetMbrSignature(disk->get_nt_signature());
  } else {
    const Common::Error other(COMMON_LINE_TAG, LoadOptionCodes::kSchemeNotSupported);
    return NotPointed(COMMON_LINE_TAG, &other);
  }
  if (set.Failed()) return NotPointed(COMMON_LINE_TAG, &set);
  // The entry's number in its table, counted from 1, as UEFI defines it:
  // an MBR entry's number, a GPT entry's place in its array.
  set = option->SetPartitionNumber(partition->get_linux_number());
  if (set.Failed()) return NotPointed(COMMON_LINE_TAG, &set);
  set = option->SetPartitionStart(partition->get_start());
  if (set.Failed()) return NotPointed(COMMON_LINE_TAG, &set);
  return option->SetPartitionSize(partition->get_size());
}

}  // namespace qir
