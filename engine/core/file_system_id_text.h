#pragma once
// The identifier of a file system as 8-bit text: what stored commands and
// portion lookups compare to find a volume again by its file system.
#include <cstdint>
#include <string>

namespace Fdisk {

class PortionFileSystem;

// `length` identifier bytes as text: 16 bytes as a little-endian GUID, fewer
// as upper-case hexadecimal pairs in stored order; 0 bytes give the empty
// text, and more than 16 are never read.
std::string FileSystemIdBytesText(const uint8_t* bytes, uint32_t length);

// The identifier text of the file system: a GUID for the kinds with a 16-byte
// identifier (fs_type 1 to 6 and 9), hexadecimal pairs for those with 8
// (7, 8, 10) or 4 bytes (12, 13, 14), the empty text for every other kind.
std::string GetFileSystemIdText(const PortionFileSystem& fileSystem);

}  // namespace Fdisk
