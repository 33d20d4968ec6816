// Name hashes of hashed directories, through libext2fs (the same code the
// e2fsprogs tools hash with), and the hash context a volume's index takes.
#include "fsdrivers/extfs/extfs_dirhash.h"

#include <ext2fs/ext2fs.h>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace extfs {

NameHash DirHash(const std::string& name, const HashContext& context) {
  const uint32_t v = context.version;
  if (v != kHashHalfMd4 && v != kHashTea && v != kHashHalfMd4 + kHashUnsignedShift &&
      v != kHashTea + kHashUnsignedShift)
    EXTFS_FAIL(Common::kErrNotSupported);
  __u32 seed[4];
  for (int i = 0; i < 4; ++i) seed[i] = context.seed[i];
  ext2_dirhash_t hash = 0, minor = 0;
  // No character set: names hash as the bytes they are stored as.
  if (ext2fs_dirhash2(static_cast<int>(v), name.data(), static_cast<int>(name.size()), nullptr, 0, seed, &hash,
                      &minor) != 0)
    EXTFS_FAIL(Common::kErrNotSupported);
  return NameHash{hash, minor};
}

HashContext IndexHashContext(const ExtfsDriver& driver, uint32_t rootVersion) {
  if (rootVersion >= kHashUnsignedShift) EXTFS_CORRUPTED();
  if (rootVersion == kHashLegacy) EXTFS_FAIL(Common::kErrNotSupported);
  HashContext context;
  // The superblock's flag says how the tools hashed; a default version of
  // an unsigned kind says the same.
  const bool unsignedBytes = driver.UnsignedHashes() || driver.DefaultHashVersion() >= kHashUnsignedShift;
  context.version = rootVersion + (unsignedBytes ? kHashUnsignedShift : 0);
  for (int i = 0; i < 4; ++i) context.seed[i] = Common::GetLE32(driver.HashSeed() + 4 * i);
  return context;
}

}  // namespace extfs
