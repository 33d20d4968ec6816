/*
 * Numbers a disk's partitions in two passes: the numbers the view carries are kept first, then the
 * rest fill the gaps. A lookup rebuilds the whole map, and the pointers it gives stay valid only
 * as long as the listing.
 */
#include "hostlibs/host/partition_numbers.h"

#include <vector>

namespace Host {

std::map<uint32_t, const Extent*> NumberPartitions(const DiskListing& disk) {
  std::map<uint32_t, const Extent*> numbered;
  std::vector<const Extent*> unnumbered;
  for (const Extent& p : disk.partitions) {
    // Of two partitions with one number, the first in the list keeps it.
    if (p.number != 0 && !numbered.count(p.number))
      numbered[p.number] = &p;
    else
      unnumbered.push_back(&p);
  }
  // The list is by start; what the view left unnumbered takes the first
  // numbers its kind leaves free.
  uint32_t nextPrimary = 1;
  uint32_t nextLogical = 5;
  for (const Extent* p : unnumbered) {
    // A reference, so each kind advances its own counter: with 5 taken, the first unnumbered
    // logical partition gets 6.
    uint32_t& next = disk.label == "dos" && p->kind == "logical" ? nextLogical : nextPrimary;
    while (numbered.count(next)) ++next;
    numbered[next++] = p;
  }
  return numbered;
}

const Extent* FindPartition(const DiskListing& disk, uint32_t number) {
  const std::map<uint32_t, const Extent*> numbered = NumberPartitions(disk);
  const auto found = numbered.find(number);
  return found == numbered.end() ? nullptr : found->second;
}

std::string PartitionDeviceName(const std::string& disk, uint32_t number) {
  const bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return disk + (digit ? "p" : "") + std::to_string(number);
}

}  // namespace Host
