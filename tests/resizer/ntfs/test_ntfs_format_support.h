#pragma once
// Shared by the tests of the NTFS writers: sparse images, a format through
// the processor over a file-backed device, and what the ntfs-3g tools make
// of the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/operation_parameters.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace NtfsWriterTest {

using RawImageSupport::ReadBytes;
using RawImageSupport::TextOf;
using RawImageSupport::WriteBytes;

inline std::string MakeSparse(const TestSupport::TempDir& dir, const std::string& name, uint64_t bytes) {
  const std::string path = dir / name;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  return path;
}

inline resizer::OperationParameters FormatParameters(uint32_t sectorsPerCluster, const std::u16string& label) {
  resizer::OperationParameters p(resizer::NTFSProcessor::kKind);
  p.BlockSize = sectorsPerCluster;
  p.LabelGiven = 1;
  for (size_t i = 0; i < label.size() && i + 1 < resizer::OperationParameters::kLabelUnits; ++i)
    p.VolumeLabel[i] = label[i];
  return p;
}

// A destination processor placed on the whole image.
struct Destination {
  Destination(const std::string& path, uint32_t sectorSize, bool writable = true) : disk(path, sectorSize, writable) {
    processor.SetPlacement(&disk, sectorSize, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
  }
  TestSupport::FileSimpleDisk disk;
  resizer::NTFSProcessor processor;
};

// The error a format of the image throws; none on success.
inline Common::Error FormatImage(const std::string& path, uint32_t sectorSize,
                                 const resizer::OperationParameters& parameters) {
  try {
    Destination d(path, sectorSize);
    d.processor.CalculateParameters(parameters, nullptr);
    d.processor.Format();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

// "Name: value" lines of `ntfsinfo -m`, the first of each name; `dirty`
// volumes need the force option.
inline std::map<std::string, std::string> VolumeInfo(const std::string& path, bool dirty = false) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram(dirty ? std::vector<std::string>{"ntfsinfo", "-f", "-m", path}
                                    : std::vector<std::string>{"ntfsinfo", "-m", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t begin = line.find_first_not_of(" \t");
    fields.emplace(line.substr(begin, colon - begin), line.substr(colon + 2));
  }
  return fields;
}

// What `ntfsfix -n` says is wrong with the image; "" when it accepts it.
inline std::string NtfsfixComplaint(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"ntfsfix", "-n", path});
  const std::string all = r.out + r.err;
  std::string lower = all;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (r.status != 0 || all.find("processed successfully") == std::string::npos ||
      lower.find("corrected") != std::string::npos || lower.find("error") != std::string::npos)
    return "status " + std::to_string(r.status) + ": " + all;
  return "";
}

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

using Clusters = std::set<uint32_t>;

// The clusters the runlists that `ntfsinfo -v` dumps name, for the
// attributes of a record that `wanted` picks by type and name ("" for an
// unnamed one).
inline Clusters RunClusters(const std::string& image, uint32_t record,
                            const std::function<bool(const std::string& type, const std::string& name)>& wanted) {
  const std::string out = TestSupport::ToolOutput({"ntfsinfo", "-v", "-i", std::to_string(record), image});
  Clusters clusters;
  std::istringstream in(out);
  std::string line;
  std::string type;
  std::string name;
  const std::regex dump(R"(^Dumping attribute (\$[A-Z_]+) )");
  const std::regex named(R"(Attribute name:\s+'([^']*)')");
  const std::regex run(R"(^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, dump)) {
      type = m[1];
      name.clear();
    } else if (std::regex_search(line, m, named)) {
      name = m[1];
    } else if (std::regex_search(line, m, run) && wanted(type, name)) {
      const uint32_t lcn = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
      const uint32_t length = static_cast<uint32_t>(std::stoul(m[3], nullptr, 16));
      for (uint32_t c = lcn; c < lcn + length; ++c) clusters.insert(c);
    }
  }
  return clusters;
}

}  // namespace NtfsWriterTest
