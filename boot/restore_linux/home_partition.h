#pragma once
// The separate /home partition: of the partitions not yet recognised, the
// one whose top level holds the most of the users' home directories named
// in the root's etc/passwd.
#include <string>
#include <utility>
#include <vector>

#include "boot/restore_linux/partition_mapping.h"

namespace RestoreAnywhere {

using RecordPairs = std::vector<std::pair<PartitionInfoPtr, PartitionInfoPtr>>;

// A larger etc/passwd gives no home names.
constexpr uint64_t kPasswdReadLimit = 16u << 20;

std::vector<std::string> SplitString(const std::string& text, char separator);
// The home directory names below /home/ of every etc/passwd line.
std::vector<std::u16string> HomeNamesOf(const std::string& passwd);
// Mount errors of the root pass to the caller.
PartitionInfoPtr FindHomePartition(PartitionInfo& root, const RecordPairs& pairs);

}  // namespace RestoreAnywhere
