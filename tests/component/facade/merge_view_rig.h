#pragma once
// A view for the merged-name tests, built apart from the host records: the
// API's model and the host packets each declare an optional type of the
// same name, so one source file cannot hold both.
#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Zoapi {
class View;
}

namespace FacadeTest {

// The local computer holds volume 10 on disk 1; Windows system 30 gives it
// `letter` (0: none), or says nothing of it when `systemKnowsVolume` is off.
boost::shared_ptr<Zoapi::View> MakeMergeView(char letter, bool systemKnowsVolume);
constexpr uint32_t kVolume = 10;
constexpr uint32_t kSystem = 30;

}  // namespace FacadeTest
