#pragma once
// The operating systems of a view as `view` lists them: each with its
// name, kind, whether it runs, and its system and boot partitions as the
// disk listing numbers them.
#include <string>
#include <vector>

#include "hostlibs/host/view_records.h"

namespace Host {

struct SystemListing {
  std::string id;
  std::string name;
  std::vector<std::string> names;
  std::string type;  // windows, linux, macos or unknown
  bool running = false;
  bool media = false;
  std::string root;
  // -1 where the system names no partition the listing has.
  int systemDisk = -1;
  int systemPartition = -1;
  int bootDisk = -1;
  int bootPartition = -1;
  // The Windows version as the system's registry gave it; empty texts and
  // -1 where it is not known.
  std::string version;  // major.minor.build
  int servicePack = -1;
  std::string platform;  // x86 or x86_64
  std::string product;   // workstation, server or domain controller
  // The primary dynamic group's number in the groups listing; -1 for none.
  int primaryGroup = -1;
  // The drive letters the system gives partitions of the listing, by
  // letter, and the letters C to Z it gives no volume.
  struct Letter {
    char letter = 0;
    int disk = -1;
    int partition = -1;
  };
  std::vector<Letter> letters;
  std::string freeLetters;
};

// `groups` numbers the systems' primary groups.
std::vector<SystemListing> ListSystems(Element view, const std::vector<DiskListing>& disks,
                                       const std::vector<GroupListing>& groups = {});
std::string SystemsAsText(const std::vector<SystemListing>& systems);
// The listing's JSON with a "systems" list added; unchanged when there is none.
std::string WithSystemsJson(std::string json, const std::vector<SystemListing>& systems);

}  // namespace Host
