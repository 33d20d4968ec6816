#pragma once
// The values of an operation's analysis that travel in parameter bags: the
// names of the analyses a caller asks for, the cache a copy keeps between
// its probes, and the findings' own records (declared here, built by the
// operations that fill them).
#include <string>

namespace Fdisk {

// One analysis a caller asks for, by name. Sets of requests are ordered by
// the names, byte by byte.
struct AnalyzeRequest {
  std::string name;

  AnalyzeRequest() = default;
  explicit AnalyzeRequest(const std::string& name) : name(name) {}

  friend bool operator<(const AnalyzeRequest& a, const AnalyzeRequest& b) noexcept { return a.name < b.name; }
  friend bool operator==(const AnalyzeRequest& a, const AnalyzeRequest& b) noexcept { return a.name == b.name; }
};

// What a copy remembers between its probes; only the copy looks inside.
class AnalyzeCache;

namespace AnalyzeParameters {
// A range of sizes with both ends included.
struct SizeRange;
struct FileSystemInfo;
struct PrimaryLogicalRestrictions;
}  // namespace AnalyzeParameters

}  // namespace Fdisk
