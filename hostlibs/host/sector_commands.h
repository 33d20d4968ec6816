#pragma once
// The `sectors` commands: raw bytes of a disk or a volume read, written,
// filled, searched and copied through the sector editor component.
namespace Host {

struct Session;

// sectors (read | write | fill | search | copy) ...
int SectorsCommand(Session& session, int argc, char** argv);

}  // namespace Host
