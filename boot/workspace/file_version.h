#pragma once
// The file version of a Windows executable, read from the fixed part of its
// version resource, and the order of two such versions. Reading never
// writes; every failure is a plain false.
#include <cstdint>

class i_dir;

namespace qir {

// The most significant half of the file version: 6.1 for 6.1.7601.1.
bool GetFileVersion(i_dir* directory, const char16_t* name, uint32_t& major, uint32_t& minor);
// The same halves as 16-bit numbers.
bool ReadPeFileVersion(i_dir* directory, const char16_t* name, uint16_t& major, uint16_t& minor);
// -1 when the first is older, 1 when newer, 0 when major and minor agree;
// false, and `order` untouched, when either cannot be read.
bool CompareFileVersions(i_dir* first, const char16_t* firstName, i_dir* second, const char16_t* secondName,
                         int32_t& order);

}  // namespace qir
