/*
 * Settles which listed operating system a command acts for, reading the request as a list
 * position, an id or, when empty, the running system.
 */
#include "hostlibs/host/system_choice.h"

#include <algorithm>

namespace Host {

bool ChooseSystem(Element view, const std::string& image, const std::string& asked, std::string& id,
                  std::string& why) {
  const SystemsListing systems = ListOperatingSystems(view);
  id = asked.empty() ? systems.online : asked;
  // A system's id is drawn anew by every run; its number in the view stays
  // while the disks do.
  if (!asked.empty() && asked.find_first_not_of("0123456789") == std::string::npos && asked.size() < 10) {
    // Fewer than ten digits fit std::stoul. Such a number is a position and nothing else: out of
    // range it fails, without being tried as an id.
    const size_t number = std::stoul(asked);
    if (number < systems.ids.size()) {
      id = systems.ids[number];
      return true;
    }
    why = (image.empty() ? std::string() : image + ": ") + "the view lists " + std::to_string(systems.ids.size()) +
          " operating systems, not system " + asked;
    return false;
  }
  // The running system's id must be in the list as well; an empty id means none is running.
  if (!id.empty() && std::find(systems.ids.begin(), systems.ids.end(), id) != systems.ids.end()) return true;
  why = (image.empty() ? std::string() : image + ": ") +
        (id.empty() ? std::string("the view lists no running operating system; give --os")
                    : "the view lists no operating system " + id);
  return false;
}

}  // namespace Host
