#pragma once
// A small machine for the split, merge and mirror codec tests, built apart
// from the host records so the API's model stays out of the test sources:
// volumes 10 and 11 on disk 1 of group 20 of local computer 40, and running
// Windows system 30, which gives volume 11 the letter E.
#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Zoapi {
class View;
}

namespace CodecTesting {

constexpr uint32_t kDisk = 1;
constexpr uint32_t kSecondDisk = 2;
constexpr uint32_t kLabelledVolume = 10;
constexpr uint32_t kLetteredVolume = 11;
constexpr uint32_t kGroup = 20;
constexpr uint32_t kSystem = 30;
constexpr uint32_t kComputer = 40;

// Disk 1 has sectors of `sectorSize`; disk 2, outside any group, has 512.
boost::shared_ptr<Zoapi::View> MakeReshapeView(uint32_t sectorSize);

}  // namespace CodecTesting
