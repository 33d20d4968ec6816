#pragma once
// MBR images made by the real tools in a temporary folder, the rows the tools
// report for them, and the same rows as the table set reads them.
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "tests/support/file_simple_disk.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/process.h"

namespace MbrTest {

struct Row {
  uint32_t number;
  uint64_t start;
  uint64_t size;
  uint32_t type;
  bool bootable;

  friend bool operator==(const Row& a, const Row& b) {
    return a.number == b.number && a.start == b.start && a.size == b.size && a.type == b.type &&
           a.bootable == b.bootable;
  }
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.number << " start=" << r.start << " size=" << r.size << " type=" << std::hex << r.type
              << std::dec << (r.bootable ? " *" : "") << "}";
  }
};

using SchemeTests::MakeZeroImage;

// The number at the end of a node name ("img12" -> 12).
inline uint32_t NodeNumber(const std::string& node) {
  size_t i = node.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
  return static_cast<uint32_t>(std::stoul(node.substr(i)));
}

// The partition lines of `sfdisk --dump`, in its order.
inline std::vector<Row> SfdiskRows(const std::string& image) {
  std::vector<Row> rows;
  std::istringstream in(TestSupport::ToolOutput({"sfdisk", "--dump", image}));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(" : start=");
    if (colon == std::string::npos) continue;
    Row row{NodeNumber(line.substr(0, colon)), 0, 0, 0, false};
    row.start = std::stoull(line.substr(line.find("start=") + 6));
    row.size = std::stoull(line.substr(line.find("size=") + 5));
    row.type = static_cast<uint32_t>(std::stoul(line.substr(line.find("type=") + 5), nullptr, 16));
    row.bootable = line.find("bootable") != std::string::npos;
    rows.push_back(row);
  }
  return rows;
}

// The device lines of `fdisk -b <size> -l`.
inline std::vector<Row> FdiskRows(const std::string& image, uint32_t sectorSize) {
  std::vector<Row> rows;
  std::istringstream in(TestSupport::ToolOutput({"fdisk", "-b", std::to_string(sectorSize), "-l", image}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, image.size(), image) != 0 || line.size() <= image.size() ||
        !std::isdigit(static_cast<unsigned char>(line[image.size()])))
      continue;
    std::istringstream fields(line);
    std::string node, field;
    fields >> node;
    Row row{NodeNumber(node), 0, 0, 0, false};
    fields >> field;
    if (field == "*") {
      row.bootable = true;
      fields >> field;
    }
    row.start = std::stoull(field);
    uint64_t end = 0;
    fields >> end >> row.size;
    std::string size, id;
    fields >> size >> id;
    row.type = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

// A table set over an image file.
struct LoadedSet : SchemeTests::ImageFile {
  LoadedSet(const std::string& path, uint32_t sectorSize, bool writable = false)
      : ImageFile(path, sectorSize, writable), set(Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)) {}

  Fdisk::Mbr::Partitions set;
};

// What sfdisk lists: every data entry and the extended partitions of the
// MBR, by the first partition number, with the on-disk type byte.
inline std::vector<Row> EngineRows(const Fdisk::Mbr::Partitions& set) {
  std::vector<Row> rows;
  for (size_t i = 1; i < set.Entries().size(); ++i) {
    const Fdisk::Mbr::Entry& e = set.Entries()[i];
    if (e.IsLink() && !e.IsInMbr()) continue;
    rows.push_back(Row{e.GetNumbers()[0], e.GetStart(), e.GetCount(), e.GetRaw()[Fdisk::Mbr::kEntryType],
                       e.IsActive()});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  return rows;
}

}  // namespace MbrTest
