#pragma once
// A hand-built view for the letter answers, kept apart from the host
// records: the API's model and the host packets each declare an optional
// type of the same name, so one source file cannot hold both.
#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Zoapi {
class View;
}

namespace AnalysisTest {

// System kOnline has C:, E: and a folder free, system kOther only Z:; the
// local computer runs kOnline when `online`, nothing otherwise.
boost::shared_ptr<Zoapi::View> MakeLettersView(bool online);
constexpr uint32_t kOnline = 30;
constexpr uint32_t kOther = 31;

}  // namespace AnalysisTest
