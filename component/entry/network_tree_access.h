#pragma once
// What the host's network commands reach the shares by: a directory named
// by a share URI ("smb://HOST/share/dir", "nfs://HOST/export:/dir") or by
// a path of the drive tree's network branch ("net", "\\HOST\share\dir").
// The host finds it in the disk manager's interface map.
#include <boost/shared_ptr.hpp>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace ComponentManagement {

class NetworkTreeAccess {
 public:
  // The directory, or the error that kept it from opening.
  virtual Common::Error OpenNetworkDirectory(const std::u16string& where, boost::shared_ptr<rio_dir>& dir) = 0;

 protected:
  ~NetworkTreeAccess() = default;
};

}  // namespace ComponentManagement
