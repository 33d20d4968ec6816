#pragma once
// A backup's stored description of the operating systems found on its
// computer, read back into records instead of a detection run. The
// description is an XML document, as text or in the binary form ("BXML");
// its partition references ("disk-partition", by the workspace's numbers)
// are resolved against the computer's disks as the disk filter admits them.
// Only read here: nothing writes it.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/qir/os_detection.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

namespace StoredOsCodes {
// "Information about operating systems in the backup is corrupted."
constexpr uint32_t kCorrupted = 0x39002A;
// "Information about operating systems in the backup is missing."
constexpr uint32_t kMissing = 0x39002B;
}  // namespace StoredOsCodes

// Offered by a computer that carries a stored description, beside its
// computer_info; none of the engine's computers does.
class StoredOsInfoSource {
 public:
  virtual ~StoredOsInfoSource() = default;
  virtual Common::Error Read(const boost::shared_ptr<disk_identifier>& filter, std::string& description) const = 0;
};

// The computer's source, or null.
const StoredOsInfoSource* GetStoredOsInfoSource(const computer_info& computer);

// Clears `records`, then appends one per "os" in document order. Every
// failure is thrown (0x39002B: no document or no "oses"; 0x39002A: a
// required element or reference missing), and a Common::Error the workspace
// throws while a required reference is resolved passes unchanged; the list
// is then incomplete. Answers the empty record.
Common::Error OsInfoReader(std::list<OsSerializedInfo>& records, const boost::shared_ptr<computer_info>& computer,
                           const boost::shared_ptr<disk_identifier>& filter, const std::string& description);

// The stored path of an OS iterator: true, with the records, when the filter
// is set, the computer offers a source and that source reads without error;
// false sends the caller to a detection run. The source's and the reader's
// exceptions pass.
bool ReadStoredOsInformation(const boost::shared_ptr<computer_info>& computer,
                             const boost::shared_ptr<disk_identifier>& filter, std::list<OsSerializedInfo>& records);

}  // namespace qir
