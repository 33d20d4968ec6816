#pragma once
// The one value every partition reference of a restored Linux system is
// reduced to (BIOS disk and partition, md array, UEFI hard-drive node, LVM
// volume), and the readers of GRUB device strings and Linux names into it.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/guid.h"

class i_file;

namespace RestoreAnywhere {

struct UefiLocationParameters {
  uint32_t partitionNumber = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  Common::Guid signature;
};

bool operator<(const UefiLocationParameters& a, const UefiLocationParameters& b);
bool operator==(const UefiLocationParameters& a, const UefiLocationParameters& b);

using UefiParameterSet = std::set<UefiLocationParameters>;
using UefiParameterSetPtr = boost::shared_ptr<const UefiParameterSet>;
using UefiByDisk = std::map<uint32_t, UefiLocationParameters>;

enum GrubLocationKind : uint32_t {
  kLocationBios = 0,
  kLocationMd = 1,
  kLocationUefi = 2,
  kLocationLvm = 3,
  kLocationNone = 0xFFFE,
};

constexpr uint32_t kLocationNoNumber = 0xFFFE;
constexpr uint32_t kLocationNoDisk = 0xFFFF;

struct GrubLocation {
  uint32_t disk = kLocationNoNumber;
  uint32_t partition = kLocationNoNumber;
  bool replaced = false;
  uint32_t kind = kLocationNone;
  UefiParameterSetPtr uefi;
  std::string vg;
  std::string lv;
};

class LocationParser {
 public:
  virtual ~LocationParser() = default;
  virtual bool Parse(const std::string& text, GrubLocation& out) const = 0;
  virtual bool ParseWithUefi(const std::string& text, GrubLocation& out, const UefiByDisk& uefiByDisk) const = 0;
};

class GrubLocationParser : public LocationParser {
 public:
  virtual bool ParseHd(const std::string& text, GrubLocation& out) const = 0;
  virtual bool ParseMd(const std::string& text, GrubLocation& out) const = 0;
  virtual bool ParseLvm(const std::string& text, GrubLocation& out) const = 0;
  virtual bool ParseDevicePath(const std::string& text, GrubLocation& out) const = 0;
};

// A null file, or one that already carries an error, gives the parser
// without a device map and the file stays with the caller; otherwise the
// parser takes the file, reads its device map from it and deletes it.
boost::shared_ptr<GrubLocationParser> CreateGrubLocationParser(std::unique_ptr<i_file>& deviceMap);

// Linux device path -> GRUB disk name, the first line naming a path wins.
std::map<std::string, std::string> ReadDeviceMap(i_file& file);

bool ParseMdName(const std::string& name, GrubLocation& out);
bool ParseMapperName(const std::string& name, GrubLocation& out);
Common::Error SplitMapperName(const std::string& name, std::string& vg, std::string& lv);

bool ParseUefiHd(const std::string& text, UefiLocationParameters& out);
std::string FormatUefiHd(const UefiLocationParameters& parameters);
bool UefiSetsIntersect(const UefiParameterSetPtr& a, const UefiParameterSetPtr& b);
bool FirstUefiLocation(const UefiParameterSetPtr& set, UefiLocationParameters& out);
bool FormatFirstUefiLocation(const UefiParameterSetPtr& set, std::string& text);

}  // namespace RestoreAnywhere
