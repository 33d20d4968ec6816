// The converter names of the sector search's encodings.
#include <gtest/gtest.h>

#include <string>

#include "api/serialization/encoding_names.h"

namespace {

// Pins the table that maps an encoding number to its converter name. The position in the array is
// the number, so 2 is cp852 and 22, the last, is windows-1252. Numbers past the end give an empty
// name instead of an error.
TEST(EncodingNames, ByNumber) {
  const char* const expected[] = {"iso-8859-4", "windows-1257", "cp852",  "iso-8859-2",  "windows-1250", "cp855",
                                  "cp866",      "iso-8859-5",   "koi8-r", "windows-1251", "cp869",       "iso-8859-7",
                                  "windows-1253", "cp857",      "iso-8859-9", "windows-1254", "utf-7",     "utf-8",
                                  "utf-16le",   "cp437",        "cp850",  "iso-8859-1",  "windows-1252"};
  for (uint32_t number = 0; number < 23; ++number)
    EXPECT_EQ(DiskManagementEx::GetEncodingName(number), expected[number]) << number;
  EXPECT_EQ(DiskManagementEx::GetEncodingName(23), "");
  EXPECT_EQ(DiskManagementEx::GetEncodingName(4294967295u), "");
}

}  // namespace
