#pragma once
// The data entries the engine's own MBR reader finds on an image file, for
// tests that read a table back the way the engine does.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "tests/engine/schemes/scheme_image_rig.h"

namespace SchemeTests {

struct MbrImageEntry {
  uint64_t start = 0;
  uint64_t count = 0;
  bool primary = false;
};

// The table's load error, if any; `entries` gets the data entries in order.
inline Common::Error ReadMbrDataEntries(const std::string& image, std::vector<MbrImageEntry>& entries) {
  entries.clear();
  ImageFile file(image, 512, false);
  Fdisk::Mbr::Partitions table{Fdisk::WeakObject<Fdisk::SimpleDisk>(file.disk)};
  const Common::Error loaded = table.Load();
  if (!loaded.Empty()) return loaded;
  for (size_t i = 1; i < table.Entries().size(); ++i) {
    const Fdisk::Mbr::Entry& e = table.Entries()[i];
    if (e.IsData()) entries.push_back(MbrImageEntry{e.GetStart(), e.GetCount(), e.IsInMbr()});
  }
  return loaded;
}

}  // namespace SchemeTests
