/*
 * Builds a temporary folder holding a firmware variable tree and points the code under test at it
 * through three environment variables. Each variable is a folder named after the variable and
 * kGlobal, with one raw_var file inside. Tests store records with Put, or arbitrary bytes with
 * PutRaw, let the code run, and then read the files afresh through Has, Raw, Data and Attributes.
 * The directory choice is reset once the environment is set and again at teardown.
 */
#pragma once
// A machine folder with an efivars directory, served to the variable code
// through CORVANE_PROBE_ROOT; the record bytes are laid out here by hand so
// that the code under test is checked against them, not against itself.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/uefi/efi_variable.h"
#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace UefiTest {

using Bytes = std::vector<uint8_t>;

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

class Machine {
 public:
  Machine() : root_("corvane-uefi"), probe_("CORVANE_PROBE_ROOT"), vars_("VARS_PATH"), efivarfs_("EFIVARFS_PATH") {
    // mkdir makes one level at a time, so the parents come first.
    mkdir((root_ / "sys").c_str(), 0755);
    mkdir((root_ / "sys/firmware").c_str(), 0755);
    mkdir((root_ / "sys/firmware/efi").c_str(), 0755);
    mkdir(Vars().c_str(), 0755);
    setenv("CORVANE_PROBE_ROOT", root_.Path().c_str(), 1);
    setenv("VARS_PATH", (Vars() + "/").c_str(), 1);
    setenv("EFIVARFS_PATH", "/nonexistent/", 1);
    Uefi::ResetEfivarsDirectory();
  }
  // A destructor's body runs before its members are destroyed, so the folder still exists at this
  // reset.
  ~Machine() { Uefi::ResetEfivarsDirectory(); }

  std::string Root() const { return root_.Path(); }
  std::string Vars() const { return root_.Path() + "/sys/firmware/efi/vars"; }

  // A 2084-byte record as the kernel writes it.
  static Bytes Record(const std::string& name, const Bytes& data, uint32_t attributes = 7) {
    Bytes r(2084, 0);
    // Each character becomes a 16-bit unit with a zero high byte: "Boot" starts 42 00 6F 00. The
    // field is 1024 bytes, so a name of up to 511 characters keeps its terminator and stays clear
    // of the GUID.
    for (size_t i = 0; i < name.size(); ++i) r[2 * i] = static_cast<uint8_t>(name[i]);
    // kGlobal in binary: the first three groups are little-endian, so 8be4df61 becomes 61 DF E4
    // 8B, and the rest keeps its order.
    static const uint8_t kGuid[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                      0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
    std::memcpy(&r[1024], kGuid, 16);
    // The size field takes the full size while the copy stops at 1024 bytes. For 1500 bytes it
    // says 1500, and Data answers such a record with its marker.
    for (int i = 0; i < 8; ++i) r[1040 + i] = static_cast<uint8_t>(uint64_t(data.size()) >> (8 * i));
    if (!data.empty()) std::memcpy(&r[1048], data.data(), data.size() < 1024 ? data.size() : 1024);
    for (int i = 0; i < 4; ++i) r[2080 + i] = static_cast<uint8_t>(attributes >> (8 * i));
    return r;
  }

  void PutRaw(const std::string& name, const Bytes& raw) const {
    const std::string dir = Vars() + "/" + name + "-" + kGlobal;
    // An existing folder makes this fail harmlessly, and the stream then replaces the old record.
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/raw_var", std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  void Put(const std::string& name, const Bytes& data) const { PutRaw(name, Record(name, data)); }

  bool Has(const std::string& name) const {
    struct stat st;
    return stat((Vars() + "/" + name + "-" + kGlobal + "/raw_var").c_str(), &st) == 0;
  }
  Bytes Raw(const std::string& name) const {
    std::ifstream in(Vars() + "/" + name + "-" + kGlobal + "/raw_var", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The data of a stored record, checked against its layout.
  Bytes Data(const std::string& name) const {
    const Bytes r = Raw(name);
    // A single 0xEE marks a missing file, a wrong length or an oversized size field, so test data
    // should not be that one byte.
    if (r.size() != 2084) return Bytes{0xEE};
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= uint64_t(r[1040 + i]) << (8 * i);
    if (size > 1024) return Bytes{0xEE};
    return Bytes(r.begin() + 1048, r.begin() + 1048 + static_cast<long>(size));
  }
  uint32_t Attributes(const std::string& name) const {
    const Bytes r = Raw(name);
    // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 does
    // not fit an int. A missing or wrongly sized record gives 0xFFFFFFFF.
    return r.size() == 2084 ? r[2080] | r[2081] << 8 | r[2082] << 16 | uint32_t(r[2083]) << 24 : 0xFFFFFFFF;
  }

 private:
  // Declared first and so destroyed last, after the environment guards.
  TestSupport::TempDir root_;
  TestSupport::EnvGuard probe_;
  TestSupport::EnvGuard vars_;
  TestSupport::EnvGuard efivarfs_;
};

}  // namespace UefiTest
