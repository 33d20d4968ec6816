#pragma once
// The commands on the files of a partition, served by the plug-in's own
// file-system drivers: ls, cat, cp-out, and the four that change the tree
// (put, mkdir, rm, mv), an entry's short name and security descriptor, and
// the backup of one entry into a local archive and its restore; every
// change writes only with --commit.
#include "hostlibs/host/commands.h"

namespace Host {

int ListFiles(Session& session, int argc, char** argv);
int CatFile(Session& session, int argc, char** argv);
int CopyOut(Session& session, int argc, char** argv);
int PutFile(Session& session, int argc, char** argv);
int MakeDirectory(Session& session, int argc, char** argv);
int RemoveEntry(Session& session, int argc, char** argv);
int MoveEntry(Session& session, int argc, char** argv);
int SetShortName(Session& session, int argc, char** argv);
int GetSecurity(Session& session, int argc, char** argv);
int SetSecurity(Session& session, int argc, char** argv);
int BackupEntry(Session& session, int argc, char** argv);
int RestoreEntry(Session& session, int argc, char** argv);

}  // namespace Host
