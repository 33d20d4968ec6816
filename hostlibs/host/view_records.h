#pragma once
// What the host reads out of the disk manager's reply packets: the view
// record's disks with their partitions and free spaces, and the context a
// create-volume request sends and Apply hands back. The host has none of the
// engine's record types, so it works on the packet's element tree: a light
// one, whose names and values stay in the packet's bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/serialization/light_tree.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/signature_probe.h"

namespace Host {

using Packet = xml_parser::light_tree;
using Element = xml_parser::light_element;

// One partition or free space; start and size in sectors of its disk.
struct Extent {
  std::string id;  // the space's identifier in the view
  uint64_t start = 0;
  uint64_t size = 0;
  // Partitions only from here to inExtended.
  std::string type;        // the partition type's long name
  std::string typeCode;    // dos: the type byte in hex ("83"); gpt: the type GUID
  std::string fileSystem;  // "FS_..." of the volume's file system
  // From the volume's file-system record, when the view carries one: the
  // label, the block (a FAT or NTFS cluster) size in bytes, the block
  // counts, and the error the engine met reading it.
  bool haveFileSystem = false;
  std::string fsLabel;
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t fsBytes = 0;  // the file system's own size, metadata and all; 0 when not given
  std::string fsError;  // empty when the engine met none
  // What libblkid finds where the engine reads no file system; its type is
  // empty when it found none or was not asked.
  ProbedFileSystem probed;
  std::string name;        // gpt: the partition's name
  std::string uuid;        // gpt: the partition's unique GUID
  std::string kind;        // "primary", "logical" or "extended" on dos; "" elsewhere
  bool primary = false;
  bool bootable = false;   // dos: the active flag
  // The engine's number of the partition as Linux names it; 0 when the view
  // carries none.
  uint32_t number = 0;
  bool inExtended = false;  // free spaces only: inside a dos extended partition
  // A data move a cut interrupted on this partition, as the host says it
  // ("interrupted resize (step 2 of 3): run ..."); empty for none.
  std::string interrupted;
};

struct DiskListing {
  std::string id;
  std::string model;       // the device's model
  std::string image;       // the device or image the disk is
  std::string deviceName;  // what the plug-in names the disk's device by
  // The image file a disk the mock computer serves is read through (a
  // VMDK image or a raw one beside it); never read as raw headers.
  std::string servedFile;
  std::string identifier;  // dos: "0x" and the disk signature; gpt: the disk GUID
  uint64_t sectorSize = 0;
  uint64_t sectors = 0;
  std::string label;  // "dos", "gpt", "raw", ... from the disk's base scheme
  std::vector<Extent> partitions;  // by start
  std::vector<Extent> free;        // by start
  // Interrupted data moves of this disk that name no partition it lists.
  std::vector<std::string> interrupted;
};

// The document of a packet, which keeps the packet's bytes; false with the
// reason when it does not parse.
bool ParsePacket(Bytes packet, Packet& tree, std::string& why);

// The element at `path` below `from` (each step the first child of that
// name), or none.
Element Child(Element from, std::initializer_list<std::string_view> path);

// The view record of a reply ("view" under the reply element), or none.
Element ReplyView(const Packet& reply, const char* routine);

// Every disk of the view's target computer ("Source": of the archive's
// computer the view was opened for), in the order the view lists them (each
// disk group's disks, then the computer's own).
std::vector<DiskListing> ListDisks(Element view, std::string_view computerField = "Target");

// A dynamic-disk group: its free space and its volumes, sizes in the
// sectors of the group's disks.
struct GroupVolume {
  std::string id;
  std::string layout;  // the view's layout name
  std::string guid;
  uint64_t sectors = 0;
};
struct GroupListing {
  std::string id;
  std::string guid;
  uint64_t freeSectors = 0;
  std::vector<std::string> freeIds;  // the group's free spaces
  std::vector<GroupVolume> volumes;
};
// The groups of dynamic disks in the view, in view order.
std::vector<GroupListing> ListGroups(Element view);
// The identifier of the view's target computer; empty when it has none.
std::string TargetComputerId(Element view);
// Where one volume of the view lies: per sub-disk its disk's identifier,
// the plex it belongs to, and its start and size in bytes. Empty for an
// unknown space.
struct SubDiskListing {
  std::string diskId;
  uint32_t plex = 0;
  uint64_t start = 0;
  uint64_t size = 0;
};
std::vector<SubDiskListing> VolumeSubDisks(Element view, const std::string& spaceId);
// Whether a free space or a volume of group `groupId` lies on disk `diskId`.
bool GroupHoldsDisk(Element view, const std::string& groupId, const std::string& diskId);
// The group listing and volume of a space of the view; false when the
// space is no dynamic volume.
bool FindGroupVolume(const std::vector<GroupListing>& groups, const std::string& spaceId, const GroupListing*& group,
                     const GroupVolume*& volume);
// One table per group; empty without groups.
std::string GroupsAsText(const std::vector<GroupListing>& groups);
// The disks' JSON document with a "groups" member added when there are any.
std::string WithGroupsJson(std::string disksJson, const std::vector<GroupListing>& groups);

// Asks libblkid what lies in each partition of an image file in which the
// engine reads no file system, so that the listing can name it.
void ProbeUnreadFileSystems(std::vector<DiskListing>& disks);

// The listing as text tables, and as one JSON document {"disks": [...]}.
std::string DisksAsText(const std::vector<DiskListing>& disks);
// One disk of that listing as the text tables show it, numbered `index`.
std::string DiskAsText(const DiskListing& disk, size_t index);
std::string DisksAsJson(const std::vector<DiskListing>& disks);

// What a create-volume asks for.
struct CreateVolumeRequest {
  std::string spaceId;  // the free space's identifier in the view
  uint64_t sectorSize = 0;
  uint64_t sizeBytes = 0;  // 0: the whole space
  bool haveOffset = false;
  uint64_t offsetBytes = 0;  // the start on the disk
  bool primary = false;      // dos: a primary partition
  bool haveMbrType = false;
  uint8_t mbrType = 0;
  // A file system to format it with ("FS_EXT3FS"; empty for none) and its
  // label (UTF-8; only with a file system).
  std::string fileSystem;
  bool haveLabel = false;
  std::string label;
  // A copy or move of a volume into the space: its operation code and the
  // volume's identifier; empty for a create.
  std::string opcode;
  std::string sourceSpaceId;
  // A dynamic volume: the view's layout name ("LDM_VOL_MIRROR"; empty for a
  // partition) and the disks it is to lie on, by their identifiers in the
  // view, each with the bytes it is to take there (0: the engine's share).
  // No disks with a layout: the engine places it.
  std::string layout;
  std::vector<std::pair<std::string, uint64_t>> disks;
  // The view's id of the system whose layout the partition follows; empty:
  // the engine's choice (the running one).
  std::string operatingSystemId;
};

// The "PreferableSpace" field of a volume context: absent, or the disks
// (identifier, bytes; 0 bytes for none) in their order, an empty list for
// the engine to choose.
std::string PreferableSpaceField(bool set, const std::vector<std::pair<std::string, uint64_t>>& disks);

// The "context" argument of a create-volume: no letter; the file system
// and label when asked for. With a source, the same fields ask for a copy
// or move of that volume into the space.
std::string CreateVolumeContextElement(const CreateVolumeRequest& request);

// Text (UTF-8) as the escaped text of a packet element.
std::string EscapedText(const std::string& text);

// A request whose arguments are the element `view` and the text `more`.
std::string RequestWithView(const RoutineName& routine, Element view, const std::string& more);

// The new partition Apply reported in its reply's context: offset and size
// in bytes; false when the reply does not carry them.
bool CreatedExtent(const Packet& reply, uint64_t& offset, uint64_t& size, std::string& partitionId);

// The label Apply kept in its reply's context (UTF-8); false when it carries
// none.
bool CreatedLabel(const Packet& reply, std::string& label);

// The operating systems of the view's target computer by id, and the one
// it runs (empty for none).
struct SystemsListing {
  std::vector<std::string> ids;
  std::string online;
};
SystemsListing ListOperatingSystems(Element view);
// The operating-system records of the view's target computer, in order.
std::vector<Element> OperatingSystemRecords(Element view);

}  // namespace Host
