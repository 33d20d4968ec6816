#pragma once
// The few GRUB device texts the Linux restore needs beside the readers in
// boot/grub: the Linux name a GRUB device stands for, and the md and LVM
// device texts. Kept small so they can move next to the other GRUB names.
#include <cstdint>
#include <string>

class i_file;

namespace RestoreAnywhere {

constexpr uint64_t kGrubWholeDisk = 0xFFFE;
constexpr uint64_t kGrubNoDisk = 0xFFFF;

// (hdN[,[msdos|gpt]M]) or (,M); the outputs are written only on success.
bool ParseGrubDiskPartition(const std::string& text, uint64_t& disk, uint64_t& partition);
// (md/0) -> md0, (lvm/vg-lv) -> mapper/vg-lv, (vg-lv) -> mapper/vg-lv; else empty.
std::string GrubDeviceToLinuxName(const std::string& text);
std::string FormatGrubDiskPartition(uint32_t disk, uint32_t partition);
std::string FormatGrubMdDevice(uint32_t number);
std::string FormatGrubLvmDevice(const std::string& name);

// Reads lines of any length from a file, each without its LF or CR LF.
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

}  // namespace RestoreAnywhere
