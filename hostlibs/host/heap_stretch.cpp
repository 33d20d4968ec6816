#include "hostlibs/host/heap_stretch.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace Host {

namespace {

constexpr bool kWide = sizeof(void*) >= 8;
// Past the stretch the heap grows by these steps (address room only).
constexpr int kLaterPad = 96 << 20;
// Before it, by small ones: the stretch must find little room left at the
// top, or it would take that room instead of growing the heap by its size.
constexpr int kFirstPad = 4 << 20;

void Reserve() {
  // Address room only: pages are faulted in as the heap reaches them. The
  // stretch holds the largest views (64 x 128 partitions take about 300 MiB)
  // and is never trimmed: heap the break adds past it is mapped apart from
  // the offer below, in small pages (64 x 128: 23,300 faults, about 2,000).
  constexpr int kPad = kWide ? 352 << 20 : 96 << 20;
  struct LaterSteps {
    ~LaterSteps() { mallopt(M_TOP_PAD, kLaterPad); }
  } laterSteps;
  // The heap is taken in one stretch the size of a large view and offered
  // to the kernel for huge pages: a view's memory is then faulted in 2 MiB
  // at a time instead of 4 KiB (16 x 128 partitions: 16,900 faults, 3,000).
  // Only a hint, and only for a heap that lies below the program break
  // (not under an allocator of a sanitizer's own); where the kernel
  // declines it the pages stay small.
  mallopt(M_TOP_PAD, kPad);
  void* first = std::malloc(32 << 20);
  if (first == nullptr) return;
  const uintptr_t huge = 2u << 20;
  const uintptr_t at = reinterpret_cast<uintptr_t>(first);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t from = (at + huge - 1) & ~(huge - 1);
  const uintptr_t to = end & ~(huge - 1);
  if (at < end && end - at <= static_cast<uintptr_t>(kPad) + (64u << 20) && to > from)
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  std::free(first);
}

}  // namespace

void KeepLargeBlocksInTheHeap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, kWide ? 1024 << 20 : 128 << 20);
  mallopt(M_TOP_PAD, kFirstPad);
}

void ReserveHeapForViews() {
  static std::once_flag once;
  std::call_once(once, Reserve);
}

}  // namespace Host
