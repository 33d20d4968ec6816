#pragma once
// What ldmtool reads of a generated scenario, as plain structures: its scan
// and, for a group, its diskgroup, volume, partition and disk records. Only
// its reading commands run. Disks of 4096-byte sectors are shown to it as
// read-only loop devices of that sector size (on a file it assumes 512);
// numbers are as ldmtool prints them: volume and partition sizes and starts
// in 512-byte units, disk regions in the disk's sectors.
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/support/ldm/ldm_image_generator.h"
#include "tests/support/process.h"

namespace LdmTest {

struct ReaderPartition {
  std::string name, disk;
  uint64_t start = 0, size = 0;
};

struct ReaderVolume {
  std::string name, guid, type;
  uint64_t size = 0, chunkSize = 0;
  std::vector<std::string> partitions;
};

struct ReaderDisk {
  std::string name, guid, device;
  bool present = false;
  uint64_t dataStart = 0, dataSize = 0, metadataStart = 0, metadataSize = 0;
};

struct ReaderGroup {
  std::string guid, name;
  std::vector<ReaderVolume> volumes;
  std::vector<ReaderDisk> disks;
  std::map<std::string, ReaderPartition> partitions;  // by name
};

struct ReaderScan {
  int status = -1;
  std::vector<std::string> groups;  // every group ldmtool found, ours or not
  std::string err;
};

// The texts ldmtool gives the layouts.
inline std::string ReaderType(Layout l) {
  switch (l) {
    case Layout::kSimple: return "simple";
    case Layout::kSpanned: return "spanned";
    case Layout::kStripe: return "striped";
    case Layout::kMirror: return "mirrored";
    case Layout::kRaid5:
    case Layout::kRaid5Nt4: return "RAID5";
  }
  return "";
}

class LdmtoolView {
 public:
  explicit LdmtoolView(const Scenario& s) {
    for (const Disk& d : s.disks) {
      std::string path = d.image;
      if (d.present && d.sectorSize != 512) {
        loops_.push_back(std::make_unique<LoopDevice>(d.image, d.sectorSize, true));
        if (!loops_.back()->Valid()) {
          skip_ = loops_.back()->Reason();
          return;
        }
        path = loops_.back()->Device();
      }
      paths_.push_back(d.present ? path : "");
      if (d.present) devices_.push_back(path);
    }
  }

  // Why ldmtool cannot be shown these disks; "" when it can.
  const std::string& Skip() const { return skip_; }
  // The device ldmtool reads disk `i` of the scenario through.
  const std::string& PathOf(size_t i) const { return paths_.at(i); }

  // ldmtool looks at every block device it can open besides the named ones.
  ReaderScan Scan() const {
    std::vector<std::string> argv = {"ldmtool", "scan"};
    argv.insert(argv.end(), devices_.begin(), devices_.end());
    return RunScan(argv);
  }

  // The named devices only: no other device is opened, so a scan run often
  // neither sees nor holds open the loop devices of other tests.
  ReaderScan ScanNamed() const {
    std::vector<std::string> argv = {"ldmtool"};
    for (const std::string& d : devices_) {
      argv.push_back("-d");
      argv.push_back(d);
    }
    argv.push_back("scan");
    return RunScan(argv);
  }

  ReaderGroup Group(const std::string& guid) const {
    ReaderGroup g;
    const boost::property_tree::ptree dg = Show({"diskgroup", guid});
    g.guid = dg.get("guid", "");
    g.name = dg.get("name", "");
    for (const std::string& name : Strings(dg.get_child("volumes", {}))) {
      const boost::property_tree::ptree v = Show({"volume", guid, name});
      ReaderVolume vol;
      vol.name = v.get("name", "");
      vol.guid = v.get("guid", "");
      vol.type = v.get("type", "");
      vol.size = v.get<uint64_t>("size", 0);
      vol.chunkSize = v.get<uint64_t>("chunk-size", 0);
      vol.partitions = Strings(v.get_child("partitions", {}));
      for (const std::string& part : vol.partitions) {
        const boost::property_tree::ptree p = Show({"partition", guid, part});
        g.partitions[part] = {p.get("name", ""), p.get("disk", ""), p.get<uint64_t>("start", 0),
                              p.get<uint64_t>("size", 0)};
      }
      g.volumes.push_back(vol);
    }
    for (const std::string& name : Strings(dg.get_child("disks", {}))) {
      const boost::property_tree::ptree d = Show({"disk", guid, name});
      ReaderDisk disk;
      disk.name = d.get("name", "");
      disk.guid = d.get("guid", "");
      disk.present = d.get("present", "") == "true";
      disk.device = d.get("device", "");
      disk.dataStart = d.get<uint64_t>("data-start", 0);
      disk.dataSize = d.get<uint64_t>("data-size", 0);
      disk.metadataStart = d.get<uint64_t>("metadata-start", 0);
      disk.metadataSize = d.get<uint64_t>("metadata-size", 0);
      g.disks.push_back(disk);
    }
    return g;
  }

 private:
  static ReaderScan RunScan(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv, std::string());
    ReaderScan scan;
    scan.status = r.status;
    scan.err = r.err;
    if (r.status == 0) scan.groups = Strings(Json(r.out, "scan"));
    return scan;
  }
  static boost::property_tree::ptree Json(const std::string& text, const std::string& what) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    try {
      boost::property_tree::read_json(in, tree);
    } catch (const std::exception& e) {
      throw std::runtime_error("ldmtool " + what + " printed no JSON (" + e.what() + "): " + text);
    }
    return tree;
  }
  static std::vector<std::string> Strings(const boost::property_tree::ptree& array) {
    std::vector<std::string> out;
    for (const auto& item : array) out.push_back(item.second.get_value<std::string>());
    return out;
  }
  boost::property_tree::ptree Show(const std::vector<std::string>& what) const {
    std::vector<std::string> argv = {"ldmtool"};
    for (const std::string& d : devices_) {
      argv.push_back("-d");
      argv.push_back(d);
    }
    argv.push_back("show");
    argv.insert(argv.end(), what.begin(), what.end());
    const TestSupport::RunResult r = TestSupport::RunProgram(argv, std::string());
    if (r.status != 0) throw std::runtime_error("ldmtool show " + what[0] + " failed: " + r.err);
    return Json(r.out, "show " + what[0] + " " + what.back());
  }

  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::vector<std::string> paths_;    // by disk index, "" for a missing disk
  std::vector<std::string> devices_;  // the present ones
  std::string skip_;
};

}  // namespace LdmTest
