#include "engine/schemes/mount_registries.h"

#include <mutex>

namespace Fdisk {
namespace Mount {

namespace {

class HandlerList {
 public:
  ~HandlerList() {
    while (last != nullptr) {
      HandlerNode* node = last;
      Unlink(node);
      delete node;
    }
  }

  bool Holds(const HandlerNode* node) const {
    for (const HandlerNode* p = first; p != nullptr; p = p->next)
      if (p == node) return true;
    return false;
  }

  void Unlink(HandlerNode* node) {
    if (node->previous != nullptr)
      node->previous->next = node->next;
    else
      first = node->next;
    if (node->next != nullptr)
      node->next->previous = node->previous;
    else
      last = node->previous;
    node->next = nullptr;
    node->previous = nullptr;
  }

  HandlerNode* first = nullptr;
  HandlerNode* last = nullptr;
};

HandlerList& List() {
  static HandlerList list;
  return list;
}

std::mutex& ListMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

MountHandler* GetFallbackHandler() { return nullptr; }

HandlerNode* FirstRegisteredHandler() {
  std::lock_guard<std::mutex> guard(ListMutex());
  return List().first;
}

void RegisterHandler(HandlerNode* node) {
  if (node == nullptr) return;
  std::lock_guard<std::mutex> guard(ListMutex());
  HandlerList& list = List();
  if (list.Holds(node)) return;
  node->next = nullptr;
  node->previous = list.last;
  if (list.last != nullptr)
    list.last->next = node;
  else
    list.first = node;
  list.last = node;
}

void UnregisterHandler(HandlerNode* node) {
  if (node == nullptr) return;
  std::lock_guard<std::mutex> guard(ListMutex());
  HandlerList& list = List();
  if (!list.Holds(node)) return;
  list.Unlink(node);
}

}  // namespace Mount
}  // namespace Fdisk
