#pragma once
// The container file the first BIOS disk's loader record names, looked up
// on the loader's volume: its header valid and its last block the loader's
// boot sector. Once sector 0 no longer names it, it can go.
#include <memory>
#include <string>

#include "boot/activation/loader_boot_partition.h"
#include "common/error.h"
#include "common/file.h"

namespace LoaderActivator {

class NamedContainer {
 public:
  // Looks only: the volume's root and each folder of it. Nothing found
  // leaves `Found()` false; a record naming no volume is an error.
  Common::Error Find(const boost::shared_ptr<qir::computer_info>& computer, const BiosDiskLookup& lookup);
  bool Found() const { return !file_.empty(); }
  // "folder/x0000001.bin", or the name alone in the root.
  std::string Path() const;
  // Deletes the file, then its folder when the loader made it (attributes
  // 7) and nothing else is left in it; each step landed before the next.
  Common::Error Remove();

 private:
  std::unique_ptr<rio_dir> root_;
  std::u16string folder_;
  std::u16string file_;
};

// Sector 0 of BIOS disk 0x80 back as the installed loader found it (the
// area's prev_mbr.dat, or orig_mbr.dat where that one names an earlier
// loader), refused where the partition table changed since. Without
// `commit` only the checks. With it: sector 0 written and flushed, then the
// container it named removed.
Common::Error RollBackSectorZero(const boost::shared_ptr<qir::computer_info>& computer, const BiosDiskLookup& lookup,
                                 bool commit);

}  // namespace LoaderActivator
