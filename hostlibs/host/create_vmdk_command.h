#pragma once
// create-vmdk: a new VMDK image made by the plug-in's VMDK layer.
#include <string>
#include <vector>

namespace Host {

struct Session;
class MockComputerImages;

// create-vmdk PATH --size SIZE [--adapter ide|buslogic|lsilogic] [--flat]
// [--split] [--vmfs|--esx2] [--commit]
int CreateVmdkCommand(Session& session, int argc, char** argv);

// Opens each VMDK image of the run through the plug-in before the command:
// one the mock computer would leave out fails the run, named, with the
// layer's reason. Then every file of each image, its parents' too, is
// held in `images` for the run; one another program holds fails the run
// naming the image. False after the report.
bool CheckVmdkImages(Session& session, const std::vector<std::string>& paths, MockComputerImages& images);

}  // namespace Host
