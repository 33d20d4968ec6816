#pragma once
// install-loader: the maker's loader written onto the BIOS machine's images,
// or pointed at again after its volume moved.
namespace Host {

struct Session;

int InstallLoader(Session& session, int argc, char** argv);

}  // namespace Host
