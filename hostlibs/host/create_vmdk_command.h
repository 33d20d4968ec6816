#pragma once
// create-vmdk: a new VMDK image made by the plug-in's VMDK layer.
#include <string>
#include <vector>

namespace Host {

struct Session;

// create-vmdk PATH --size SIZE [--adapter ide|buslogic|lsilogic] [--flat]
// [--split] [--vmfs|--esx2] [--commit]
int CreateVmdkCommand(Session& session, int argc, char** argv);

// Opens each VMDK image of the run through the plug-in before the command:
// one the mock computer would leave out fails the run, named, with the
// layer's reason. False after the report.
bool CheckVmdkImages(Session& session, const std::vector<std::string>& paths);

}  // namespace Host
