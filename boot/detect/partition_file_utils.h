#pragma once
// File helpers the detection and the boot-configuration code share, over
// the file abstraction of a mounted partition, and the small text helpers
// of the Windows path forms. None keeps state; errors come back as the
// record taken out of the object that held it.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/guid.h"

class i_dir;
class i_file;
class o_dir;
class o_file;
class ri_dir;
class ri_file;

namespace qir {

class partition_info;

bool PartitionFileExists(i_dir& root, const char16_t* path);

// The absolute sector of the byte offset: the partition start plus the
// file's sector, or the data-area start when the file counts from there.
Common::Error GetFileSectorWithBases(uint64_t partitionStart, uint64_t dataAreaStart, ri_file& file,
                                     uint64_t offset, uint64_t& sector);
Common::Error GetFileAbsoluteSector(const partition_info& partition, ri_file& file, uint64_t offset,
                                    uint64_t& sector);

// Copies until the source ends; the count only sizes the buffer.
Common::Error CopyFileContent(i_file& source, o_file& destination, uint64_t count);
Common::Error CopyWholeFile(ri_file& source, o_file& destination);
// An existing file of that name is truncated.
Common::Error CopyFileToDirectory(ri_file& source, o_dir& directory, const char16_t* name);

// The child only when it really is a directory; the caller owns it.
ri_dir* OpenChildDirectory(i_dir& directory, const char16_t* name);

std::u16string MakeDriveRootPath(char letter);
std::u16string MakeVolumeGuidPath(const uint8_t guid[16]);

bool ReplaceExtension(std::u16string& name, const std::u16string& extension);
bool GetExtension(const std::u16string& name, std::u16string& extension);
bool ContainsBytes(const uint8_t* buffer, const char* pattern, uint32_t length);
bool EqualNoCaseA(const char* first, const char* second);
bool EqualNoCaseW(const std::u16string& first, const std::u16string& second);
// The text between the first two delimiters, or unchanged when there are
// fewer than two.
void ExtractBetween(std::string& text, char delimiter);
std::string NarrowText(const std::u16string& text);
std::u16string WidenText(const std::string& text);

}  // namespace qir
