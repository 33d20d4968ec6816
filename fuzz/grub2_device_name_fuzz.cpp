// GRUB 2's md and LVM device names over fuzzed text. Invariants: a name
// made from a Linux name is one "(" ... ")" group; a Linux name made from
// a GRUB name is made back into a GRUB name that names it again, for the
// kinds with a prefix; the flags that translate nothing give nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/grub/grub2_boot_info.h"
#include "boot/grub/grub2_device_names.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = data[0] & 7;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string grub = qir::Grub2::LinuxToGrubDeviceName(text, flags);
  if (!grub.empty()) {
    Check(grub.front() == '(' && grub.back() == ')');
    Check((flags & (qir::Grub2::kNameMapper | qir::Grub2::kNameMd)) != 0);
  }
  Check(qir::Grub2::LinuxToGrubDeviceName(text, flags & qir::Grub2::kNameKindPrefix).empty());
  // Plain names go there and back: md and digits, mapper/ and a name
  // holding no other kind.
  const std::string linuxName = qir::Grub2::GrubToLinuxDeviceName(text);
  const auto plain = [](const std::string& rest) {
    return !rest.empty() && rest.find_first_of("()/") == std::string::npos && rest.find("md") == std::string::npos &&
           rest.find("mapper") == std::string::npos && rest.find("lvm") == std::string::npos;
  };
  if (linuxName.compare(0, 7, "mapper/") == 0 && plain(linuxName.substr(7))) {
    const std::string back = qir::Grub2::LinuxToGrubDeviceName(linuxName, 7);
    Check(back == qir::Grub2::MakeLvmDeviceName(linuxName.substr(7)));
    Check(qir::Grub2::GrubToLinuxDeviceName(back) == linuxName);
  } else if (linuxName.size() > 2 && linuxName.compare(0, 2, "md") == 0 &&
             linuxName.find_first_not_of("0123456789", 2) == std::string::npos && linuxName.size() < 11) {
    const std::string back = qir::Grub2::LinuxToGrubDeviceName(linuxName, 7);
    Check(back == qir::Grub2::MakeMdDeviceName(uint32_t(std::stoul(linuxName.substr(2)))) ||
          linuxName[2] == '0');
    Check(qir::Grub2::GrubToLinuxDeviceName(back) == linuxName);
  }
  (void)qir::Grub2::MakeMdDeviceName(size);
  (void)qir::Grub2::MakeLvmDeviceName(text);
  return 0;
}
