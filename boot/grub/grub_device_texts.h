#pragma once
// GRUB device texts beyond the (hdN,M) names of grub_device_names: the Linux
// name an md or LVM device stands for, the md and LVM texts written back,
// and a reader of a text file's lines of any length.
#include <cstdint>
#include <string>

class i_file;

namespace qir {

// (md/0) -> md0, (lvm/vg-lv) -> mapper/vg-lv, (vg-lv) -> mapper/vg-lv; else
// empty, also for any (hdN,M) that ParseGrubDevice takes.
std::string GrubDeviceToLinuxName(const std::string& text);
std::string FormatGrubMdDevice(uint32_t number);
// `name` is the device-mapper name, its dashes already doubled.
std::string FormatGrubLvmDevice(const std::string& name);

// Reads lines of any length from a file read start to end, each without its
// LF or CR LF.
class ConfigLineReader {
 public:
  explicit ConfigLineReader(i_file& file) : file_(file) {}
  // False at the end of the file or when a read fails.
  bool Next(std::string& line);

 private:
  bool Fill();

  i_file& file_;
  std::string buffer_;
  size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace qir
