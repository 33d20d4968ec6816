#pragma once
// The process-wide registries the volume handlers of the mount layer
// consult: a fallback handler and a list of registered handlers. Nothing in
// this system fills either, so the handlers always take their no-object
// path; the list is still kept sound for whoever registers into it.
#include <cstdint>

namespace Fdisk {
namespace Mount {

class MountHandler;

// A node of the handler list, destroyed through its own destructor.
class HandlerNode {
 public:
  virtual ~HandlerNode() = default;

  HandlerNode* next = nullptr;
  HandlerNode* previous = nullptr;
};

// Always none: nothing sets it.
MountHandler* GetFallbackHandler();

// The first node of the list; null while it is empty.
HandlerNode* FirstRegisteredHandler();
// Appends a node that is in no list; the list does not own it until exit,
// when the remaining nodes are unlinked and destroyed from the last one.
void RegisterHandler(HandlerNode* node);
// Unlinks the node and clears its links; a node not in the list is left
// alone.
void UnregisterHandler(HandlerNode* node);

}  // namespace Mount
}  // namespace Fdisk
