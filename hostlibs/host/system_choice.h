#pragma once
// Which of the view's operating systems a command acts for: the one --os
// names, else the running one.
#include <string>

#include "hostlibs/host/view_records.h"

namespace Host {

// The id of the system `asked` names, by its number in the view or by its
// id (empty: the running one); false with
// the reason, naming the image unless it is empty, when the view lists no such system.
bool ChooseSystem(Element view, const std::string& image, const std::string& asked, std::string& id,
                  std::string& why);

}  // namespace Host
