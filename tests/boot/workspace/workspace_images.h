#pragma once
// The workspace's current computer over images sfdisk lays out at test
// time, each with its own label and sector size, the first one optionally
// BIOS drive 0x80; and sfdisk's own reading of each image to check against.
// An MBR holds sector numbers, not bytes, so sfdisk's table on a plain file
// is the same table on a disk of 4096-byte sectors: the stand-in serves the
// file so, and sfdisk's numbers count those sectors (a GPT is not so).
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/workspace/zo2_computers_workspace.h"
#include "engine/platform/bios_drive_table.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/file_bytes.h"
#include "tests/support/first_bios_drive.h"
#include "tests/support/process.h"

namespace TestBoot {

struct ImageLayout {
  std::string label;  // "dos" or "gpt"
  std::string script;
  uint32_t sectorSize = 512;
  uint64_t bytes = 32u << 20;
};

// One partition as `sfdisk --json` lists it (start and size in the image's
// own sectors).
struct ListedPartition {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;
  std::string uuid;
  uint32_t number = 0;
};

struct ListedTable {
  std::string label;
  std::string id;
  uint32_t sectorSize = 512;
  std::vector<ListedPartition> partitions;
};

inline ListedTable ListWithSfdisk(const std::string& image, uint32_t sectorSize) {
  ListedTable table;
  std::istringstream json(TestSupport::ToolOutput(
      {PlatformTest::SbinTool("sfdisk"), "--json", image}));
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(json, tree);
  const boost::property_tree::ptree& pt = tree.get_child("partitiontable");
  table.label = pt.get<std::string>("label");
  table.id = pt.get<std::string>("id");
  table.sectorSize = sectorSize;
  for (const auto& entry : pt.get_child("partitions")) {
    ListedPartition p;
    p.start = entry.second.get<uint64_t>("start");
    p.size = entry.second.get<uint64_t>("size");
    p.type = entry.second.get<std::string>("type");
    p.uuid = entry.second.get<std::string>("uuid", "");
    const std::string node = entry.second.get<std::string>("node");
    size_t digits = node.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(node[digits - 1]))) --digits;
    p.number = static_cast<uint32_t>(std::stoul(node.substr(digits)));
    table.partitions.push_back(p);
  }
  return table;
}

inline std::string UpperText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class WorkspaceImagesTest : public PlatformTest::LocalComputerTest<> {
 protected:
  void MakeImages(const std::vector<ImageLayout>& layouts) {
    images.clear();
    std::vector<std::string> lines;
    for (size_t i = 0; i < layouts.size(); ++i) {
      const ImageLayout& l = layouts[i];
      const std::string image = dir_ / ("disk" + std::to_string(i) + ".img");
      PlatformTest::MakeSparse(image, l.bytes);
      const TestSupport::RunResult made =
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image},
                                  "label: " + l.label + "\n" + l.script);
      ASSERT_EQ(made.status, 0) << made.err;
      images.push_back(image);
      sectorSizes.push_back(l.sectorSize);
      lines.push_back(image + " " + std::to_string(l.sectorSize));
    }
    SetManifest(lines);
  }
  // Opens the local computer; with `firstIs0x80` the first image is BIOS
  // drive 0x80 for as long as the computer lives.
  void Open(bool firstIs0x80 = false) {
    std::unique_ptr<Fdisk::BiosDriveTable> bios;
    if (firstIs0x80) {
      bios = TestSupport::FirstBiosDriveTable(images.at(0), dir_.Path());
      ASSERT_TRUE(bios) << "no drive table over " << images[0];
      Fdisk::Detail::SetBiosDriveTableOverride(bios.get());
    }
    OpenLocalComputer();
    Fdisk::Detail::SetBiosDriveTableOverride(nullptr);
  }
  boost::shared_ptr<qir::computer_info> Current() {
    return qir::CreateComputersWorkspace(real_, false)->get_current_computer();
  }
  // The computer's disk whose first two sectors are the image's (a GPT
  // header tells two GPT images apart).
  boost::shared_ptr<qir::disk_info> DiskOf(const qir::computer_info& computer, size_t image);

  std::vector<std::string> images;
  std::vector<uint32_t> sectorSizes;
};

inline boost::shared_ptr<qir::disk_info> WorkspaceImagesTest::DiskOf(const qir::computer_info& computer,
                                                                     size_t image) {
  const std::string want = TestSupport::FileRangeBytes(images.at(image), 0, 2 * sectorSizes.at(image));
  for (auto it = computer.get_disks(); it->is_valid(); it->next()) {
    const boost::shared_ptr<qir::disk_info> disk = it->get();
    std::string first(2 * disk->get_sector_size(), '\0');
    if (disk->transfer_sectors(qir::SectorOps::kRead, 0, &first[0], 2).Failed()) continue;
    if (first == want) return disk;
  }
  return boost::shared_ptr<qir::disk_info>();
}

}  // namespace TestBoot
