#pragma once
// The control requests through which a caller of a mounted tree reaches an
// entry's security record, short name, backup and restore. They are
// plain words and pointers, so a program holding only the tree's file
// abstraction can send them.
#include <cstdint>

#include "common/file.h"
#include "filecopy/backup_stream.h"

// "RPLC" to a directory: its entry `name` takes the place of the file
// `replaced` in one step, as rename onto an existing file does, and the
// file that held that name goes. Both are plain names of this directory.
// A driver that cannot switch a name over in one step answers 0x4000E.
// The switch is on the disk only once the caller flushes after it.
struct ReplaceRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char16_t* replaced;
};

// "SRSQ" to a directory: the security record of the named entry (`name`
// null: of the directory itself).
struct SetSecurityRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const void* record;
  uint32_t size;
};

// "SSFN" to a directory: the short name of an entry.
struct ShortNameRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char16_t* shortName;
};

// "MKJN" to a directory: the named empty directory becomes a junction to
// the Windows path `target` ("C:\dir" or "\??\C:\dir").
struct JunctionRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char16_t* target;
};

// "DRID" to a directory: the identity its file system knows it by (the
// number its driver caches it under: an inode, a cluster, a record), the
// same however the directory was reached.
struct DirectoryIdentityRequest {
  uint32_t code;
  uint32_t reserved;
  uint64_t identity;
};

// "GRSQ" to an iterator: the entry's security record, a new uint8_t[]
// block owned by the asker, with its size. To a directory: its own.
struct SecurityRequest {
  uint32_t code;
  uint32_t size;
  void* record;
};

// "BKUP" and "RSTR" take BackupControlRequest and RestoreControlRequest of
// the chunk streams' header.
