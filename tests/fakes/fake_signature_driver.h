#pragma once
// Stand-in for the scheme drivers' disk signatures (Fdisk::PS::MbrDriver and the GPT driver replace it).
//
// SignatureDriver answers the scripted text of each disk it claims and, asked
// to renew disks, records them and gives each the text "new-<disk id>".
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tests/fakes/fake_ps_drivers.h"

namespace Fakes {

class SignatureDriver : public StubPsDriver {
 public:
  explicit SignatureDriver(uint32_t type) : StubPsDriver(type) {}
  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new SignatureDriver(*this));
  }
  DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const override {
    DiskIdentifierMap answered;
    for (const uint32_t disk : disks) {
      const auto it = texts.find(disk);
      if (it != texts.end()) answered.emplace(*it);
    }
    return answered;
  }
  Common::Error RenewDiskIdentifiers(const std::set<uint32_t>& disks) override {
    renewed.push_back(disks);
    for (const uint32_t disk : disks) texts[disk] = "new-" + std::to_string(disk);
    return Common::Error();
  }
  Common::Error SetDiskIdentifier(Fdisk::InternalID disk, const std::string& identifier) override {
    texts[disk.GetNumber()] = identifier;
    return Common::Error();
  }

  std::map<uint32_t, std::string> texts;
  std::list<std::set<uint32_t>> renewed;
};

}  // namespace Fakes
