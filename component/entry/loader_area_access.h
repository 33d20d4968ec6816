#pragma once
// What the host's loader-files command reaches an installed loader area by:
// the loader directory of the view's computer, found from the loader record
// in sector 0 of BIOS disk 0x80. Writable only when asked. The host finds it
// in the disk manager's interface map.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/file.h"

namespace ComponentManagement {

class LoaderAreaAccess {
 public:
  // The directory and how many copies the area keeps (1 or 2), or the
  // error saying why there is none ("MBR is not Pelmora", ...). Its
  // iterators answer a file's first block as its file id and the bytes its
  // blocks hold as its allocated size.
  virtual Common::Error OpenLoaderArea(const std::string& viewId, bool writable, boost::shared_ptr<rio_dir>& dir,
                                       uint32_t& copies) = 0;

 protected:
  ~LoaderAreaAccess() = default;
};

}  // namespace ComponentManagement
