#pragma once
// How the host's heap grows. One command per process: the packets, the
// probes' buffers and the trees of a view are blocks of up to a few MiB,
// allocated and freed many times. Kept in the heap, their pages are
// faulted in once, not mapped and unmapped for every block; the process
// gives them back when it ends.

namespace Host {

// At the start: large blocks come from the heap, which is never trimmed.
void KeepLargeBlocksInTheHeap();

// Before the first request to the engine's components, which may build a
// view: the heap takes one stretch the size of a large view, offered for
// huge pages. A command that never asks (vfs-cat, drive-cat) never pays for
// the huge pages its few MiB of heap would then fault in. Once a process;
// safe from any thread.
void ReserveHeapForViews();

}  // namespace Host
