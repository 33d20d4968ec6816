#pragma once
// create-vmdk: a new VMDK image made by the plug-in's VMDK layer.
namespace Host {

struct Session;

// create-vmdk PATH --size SIZE [--adapter ide|buslogic|lsilogic] [--flat]
// [--split] [--vmfs|--esx2] [--commit]
int CreateVmdkCommand(Session& session, int argc, char** argv);

}  // namespace Host
