#pragma once
// A BIOS lookup that numbers a computer's disks in their order from 0x80,
// whatever numbers they carry: what the host does for a machine folder
// that gives none.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"

namespace TestSupport {

inline boost::shared_ptr<qir::disk_info> DiskInOrder(const boost::shared_ptr<qir::computer_info>& computer,
                                                     uint32_t number) {
  uint32_t at = 0x80;
  for (boost::shared_ptr<qir::disk_iterator> it = computer->get_disks(); it && it->is_valid(); it->next(), ++at)
    if (at == number) return it->get();
  return boost::shared_ptr<qir::disk_info>();
}

}  // namespace TestSupport
