#pragma once
// merge-volumes and split-volume: each carries files from one file system
// into another through the engine's file copier. Named by --disk N and
// --partition P (the number view shows); the engine plans the change
// (Apply), the answer says what it would leave, and only --commit writes it
// (Perform).
#include "hostlibs/host/commands.h"

namespace Host {

// Merge partition P into its neighbour Q (--into): P's files go into a
// folder of Q, and Q takes P's space.
int MergeVolumes(Session& session, int argc, char** argv);
// A new partition of --size off P's end; the paths --move names go into it.
// A volume of a dynamic disk splits without moving files.
int SplitVolume(Session& session, int argc, char** argv);

}  // namespace Host
