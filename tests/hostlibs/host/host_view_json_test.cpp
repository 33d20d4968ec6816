// The host's reading of a view reply, over small packets written by hand in
// the packet layout (a dos disk and a GPT disk, each in its own group): the
// packet reads back into the tree and writes out byte for byte, and the
// listing's JSON is exactly the stored text, escapes, UTF-8 and sector
// arithmetic included.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/view_records.h"
#include "tests/support/process.h"

namespace {

// Wraps a record as a set pointer: a mark of 1, then the value. The mark comes first, the order
// the round trip in HostViewJson has to reproduce; the listing test builds other orders by hand
// with its own `raw` helper.
std::string Pointer(const std::string& record) {
  return "<shared_ptr><raw_ptr><ptr_mark>1</ptr_mark><ptr_value>" + record + "</ptr_value></raw_ptr></shared_ptr>";
}
// A pointer with mark 0 and no value element at all. As a SpaceVolume it turns the space into free
// space; as a VolumeFileSystem it means a partition without a file system record.
const char kNullPointer[] = "<shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>";

// Items hold pointers, not bare records, so a null or malformed item has to be written by hand. An
// empty list gives an opening and a closing tag, unlike the `<vector />` that Reply spells out for
// its empty Disks.
std::string Vector(const std::vector<std::string>& records) {
  std::string items;
  for (const std::string& record : records) items += "<item>" + Pointer(record) + "</item>";
  return "<vector>" + items + "</vector>";
}

// Start and Size are in bytes; the listing turns them into sectors of the disk whose ID equals
// DiskID. Start 1048576 and size 2097152 become sector 2048 and 4096 sectors on a 512-byte disk.
std::string Extent(const char* disk, uint64_t start, uint64_t size) {
  return std::string("<DiskID>") + disk + "</DiskID><Start>" + std::to_string(start) + "</Start><Size>" +
         std::to_string(size) + "</Size>";
}

// One group holding its spaces and its disk, as the reply's target computer.
std::string Reply(const std::vector<std::string>& spaces, const std::string& disk) {
  // Spaces and disks are siblings in the group, so a space is tied to its disk solely by the
  // DiskID in its extents.
  const std::string group = "<Spaces>" + Vector(spaces) + "</Spaces><Disks>" + Vector({disk}) + "</Disks>";
  // The computer's own Disks vector stays empty; the disk under test sits in the group. The empty
  // vector is written as `<vector />` because HostViewJson compares the packet byte for byte after
  // writing it back.
  const std::string computer = "<Groups>" + Vector({group}) + "</Groups><Disks><vector /></Disks>";
  // The byte order mark, the space before `?>` and the CRLF line ends belong to the compared text:
  // the test writes the tree back with ByteOrderMark and expects exactly these bytes.
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
         "<XML_SERIALIZER><reply_DiskManagerEx_GetView><result>AQ==</result><view><Target>" +
         Pointer(computer) + "</Target></view></reply_DiskManagerEx_GetView></XML_SERIALIZER>\r\n";
}

// One packet together with the exact listing expected from it.
struct Case {
  // Becomes the test's suffix, so it must be unique among the cases and made of letters, digits or
  // underscores, as gtest demands.
  const char* name;
  std::string packet;
  // Put into the listing by the test after reading, since the packet holds no device path. Its
  // last character decides the node names: `/dev/sdz` gives `/dev/sdz1`, while `/dev/nvme0n1` ends
  // in a digit and gives `/dev/nvme0n1p2`.
  const char* image;
  // Compared as a whole string, so key order, spacing and line breaks count as much as the values.
  const char* json;
};

std::vector<Case> Cases() {
  // A bootable primary with an ext2 record (a label with a quote, a
  // backslash and an e-acute), a logical without a file system, and free
  // space inside and outside the container; byte offsets in the packet,
  // sectors in the listing.
  const std::string dosFs =
      "<FSType>FS_EXT2</FSType><Label>d\"a\\t\xC3\xA9</Label><BlockSize>1024</BlockSize>"
      "<BlockCount>2048</BlockCount><FreeBlockCount>100</FreeBlockCount>"
      "<Error><optional><is_init>0</is_init></optional></Error>";
  // The later free space, S-3 at byte 5242880, stands before S-4 at byte 512, yet the JSON below
  // lists them by start sector, 1 and then 10240. That makes this packet a check of the ordering
  // too.
  const std::string dos = Reply(
      {"<ID>S-1</ID><SubDisks>" + Vector({Extent("D-1", 1048576, 2097152)}) + "</SubDisks><SpaceVolume>" +
           Pointer("<TypeLong>Linux</TypeLong><VolumeFileSystem>" + Pointer(dosFs) +
                   "</VolumeFileSystem><IsPrimary>1</IsPrimary><PartitionNumber>1</PartitionNumber>"
                   "<MbrSpecificPartitionType>131</MbrSpecificPartitionType><IsActive>1</IsActive>") +
           "</SpaceVolume><PsType>PS_MBR</PsType>",
       "<ID>S-2</ID><SubDisks>" + Vector({Extent("D-1", 4194304, 1048576)}) + "</SubDisks><SpaceVolume>" +
           Pointer("<TypeLong>Linux swap</TypeLong><VolumeFileSystem>" + std::string(kNullPointer) +
                   "</VolumeFileSystem><IsPrimary>0</IsPrimary><PartitionNumber>5</PartitionNumber>"
                   "<MbrSpecificPartitionType>130</MbrSpecificPartitionType><IsActive>0</IsActive>") +
           "</SpaceVolume><PsType>PS_MBR</PsType>",
       "<ID>S-3</ID><SubDisks>" + Vector({Extent("D-1", 5242880, 512)}) + "</SubDisks><SpaceVolume>" +
           kNullPointer + "</SpaceVolume><InExtended>1</InExtended>",
       "<ID>S-4</ID><SubDisks>" + Vector({Extent("D-1", 512, 1048064)}) + "</SubDisks><SpaceVolume>" +
           kNullPointer + "</SpaceVolume><InExtended>0</InExtended>"},
      "<ID>D-1</ID><Size>8388608</Size><SectorSize>512</SectorSize><BaseSchema>PS_MBR</BaseSchema>"
      "<DeviceModel>m</DeviceModel><NTSignature>305419896</NTSignature>");
  // Worked values: partition 1 ends at 2048 + 4096 - 1 = 6143, type 131 is hex 83, signature
  // 305419896 is 0x12345678, and used blocks are 2048 - 100 = 1948. The label's backslash stands
  // before a plain letter t, so it must come out doubled; left single, it would read back as a
  // tab. The e-acute passes through as its two UTF-8 bytes.
  const char* dosJson =
      "{\"disks\": [\n"
      "  {\"disk\": 0, \"image\": \"/dev/sdz\", \"sectorsize\": 512, \"sectors\": 16384, \"label\": \"dos\", "
      "\"id\": \"0x12345678\",\n"
      "   \"partitions\": [\n"
      "    {\"number\": 1, \"node\": \"/dev/sdz1\", \"kind\": \"primary\", \"start\": 2048, \"end\": 6143, "
      "\"size\": 4096, \"bytes\": 2097152, \"type\": \"83\", \"typename\": \"Linux\", \"name\": \"\", "
      "\"uuid\": \"\", \"bootable\": true, \"filesystem\": \"FS_EXT2\", \"fstype\": \"FS_EXT2\","
      " \"fsversion\": \"\", \"fssupport\": \"\", \"fsreason\": \"\",\n"
      "     \"label\": \"d\\\"a\\\\t\xC3\xA9\", \"blocksize\": 1024, \"blocks\": 2048, \"freeblocks\": 100, "
      "\"usedblocks\": 1948, \"fserror\": \"\", \"id\": \"S-1\"},\n"
      "    {\"number\": 5, \"node\": \"/dev/sdz5\", \"kind\": \"logical\", \"start\": 8192, \"end\": 10239, "
      "\"size\": 2048, \"bytes\": 1048576, \"type\": \"82\", \"typename\": \"Linux swap\", \"name\": \"\", "
      "\"uuid\": \"\", \"bootable\": false, \"filesystem\": \"\", \"fstype\": \"none\","
      " \"fsversion\": \"\", \"fssupport\": \"\", \"fsreason\": \"\",\n"
      "     \"label\": \"\", \"blocksize\": 0, \"blocks\": 0, \"freeblocks\": 0, \"usedblocks\": 0, "
      "\"fserror\": \"\", \"id\": \"S-2\"}\n"
      "   ],\n"
      "   \"free\": [\n"
      "    {\"free\": 0, \"start\": 1, \"end\": 2047, \"size\": 2047, \"bytes\": 1048064, \"extended\": false},\n"
      "    {\"free\": 1, \"start\": 10240, \"end\": 10240, \"size\": 1, \"bytes\": 512, \"extended\": true}\n"
      "   ]}\n"
      "]}\n";

  // 4096-byte sectors; a name with markup and a tab, written as the packet
  // writer escapes them.
  const std::string gpt = Reply(
      {"<ID>S-9</ID><SubDisks>" + Vector({Extent("D-2", 1048576, 4194304)}) + "</SubDisks><SpaceVolume>" +
       Pointer("<TypeLong>EFI System</TypeLong><VolumeFileSystem>" + std::string(kNullPointer) +
               "</VolumeFileSystem><IsPrimary>1</IsPrimary><PartitionNumber>2</PartitionNumber>"
               "<TypeShort>C12A7328-F81F-11D2-BA4B-00A0C93EC93B</TypeShort>"
               "<HumanName>a&lt;b>&amp;&#9;c</HumanName>"
               "<VolumeGuid>0EB9D691-1FD3-EA4E-968D-850950AC7987</VolumeGuid>") +
       "</SpaceVolume><PsType>PS_GPT</PsType>"},
      "<ID>D-2</ID><Size>67108864</Size><SectorSize>4096</SectorSize><BaseSchema>PS_GPT</BaseSchema>"
      "<DeviceModel>m</DeviceModel>");
  const char* gptJson =
      "{\"disks\": [\n"
      "  {\"disk\": 0, \"image\": \"/dev/nvme0n1\", \"sectorsize\": 4096, \"sectors\": 16384, \"label\": \"gpt\", "
      "\"id\": \"\",\n"
      "   \"partitions\": [\n"
      "    {\"number\": 2, \"node\": \"/dev/nvme0n1p2\", \"kind\": \"\", \"start\": 256, \"end\": 1279, "
      "\"size\": 1024, \"bytes\": 4194304, \"type\": \"C12A7328-F81F-11D2-BA4B-00A0C93EC93B\", "
      "\"typename\": \"EFI System\", \"name\": \"a<b>&\\u0009c\", \"uuid\": \"0EB9D691-1FD3-EA4E-968D-850950AC7987\", "
      "\"bootable\": false, \"filesystem\": \"\", \"fstype\": \"none\","
      " \"fsversion\": \"\", \"fssupport\": \"\", \"fsreason\": \"\",\n"
      "     \"label\": \"\", \"blocksize\": 0, \"blocks\": 0, \"freeblocks\": 0, \"usedblocks\": 0, "
      "\"fserror\": \"\", \"id\": \"S-9\"}\n"
      "   ],\n"
      "   \"free\": []}\n"
      "]}\n";
  // The strings in `packet` are owned by the case; the `image` and `json` pointers refer to
  // literals, so they stay valid after this function returns.
  return {{"dos", dos, "/dev/sdz", dosJson}, {"gpt", gpt, "/dev/nvme0n1", gptJson}};
}

class HostViewJson : public ::testing::TestWithParam<Case> {};

// Checks two independent things on one parsed packet: first that the tree loses nothing, by
// writing it out again, then that the listing made from the same tree gives the stored JSON.
TEST_P(HostViewJson, PacketWritesBackAndListsAsTheStoredJson) {
  const Case& c = GetParam();
  const Host::Bytes packet(c.packet.begin(), c.packet.end());
  Host::Packet reply;
  std::string why;
  // An assertion, not an expectation, because everything after it reads from `reply`; `why`
  // carries the parser's reason into the failure message.
  ASSERT_TRUE(Host::ParsePacket(packet, reply, why)) << why;
  EXPECT_TRUE(reply.Plain());

  // Writing goes through a separate tag tree built from the parsed packet, so a difference below
  // can come from the parser, from ToTag or from the writer.
  const std::unique_ptr<xml_parser::tag> root = reply.Root().ToTag();
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(root.get(), out, xml_parser::ByteOrderMark);
  // The error state is looked at before Take hands the bytes over, so a failed write is reported
  // as such and not as a puzzling text difference.
  ASSERT_FALSE(out.HasError());
  const std::vector<unsigned char> written = out.Take();
  EXPECT_EQ(std::string(written.begin(), written.end()), c.packet);

  // The name is the last part of the reply element's tag, `reply_DiskManagerEx_GetView`. The
  // result is tested before use, as a reply without a view gives an Element that converts to
  // false.
  const Host::Element view = Host::ReplyView(reply, "GetView");
  ASSERT_TRUE(view);
  std::vector<Host::DiskListing> disks = Host::ListDisks(view);
  ASSERT_EQ(disks.size(), 1u);
  // Must happen before DisksAsJson, which builds each partition's `node` from this path and the
  // partition number.
  disks[0].image = c.image;
  EXPECT_EQ(Host::DisksAsJson(disks), c.json);
}

// Cases() runs while the suite is being registered, before any test body, so it must not depend on
// state that a test sets up.
INSTANTIATE_TEST_SUITE_P(Layouts, HostViewJson, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The listing read with a search from a record's first child for every
// field and part of a pointer, and every error record decoded: the
// reference for the reader's shortcuts below.
namespace reference {

using Host::Element;

std::string Text(Element t) { return t.Text(); }
// Returns whether the text parsed as a decimal number. Callers that ignore the result give `value`
// a default beforehand.
bool Number(Element t, uint64_t& value) { return Host::ParseDecimal(Text(t), value); }

// Follows holder, shared_ptr, raw_ptr by first matching child, then picks the mark and the value
// by name, wherever they stand. With a value before the mark and another after it (case S-3 of
// "pointer parts"), the first value is the one taken. A set mark without a value gives an empty
// Element, the same as a null pointer.
Element Pointee(Element holder) {
  const Element raw = holder.Child("shared_ptr").Child("raw_ptr");
  const Element mark = raw.Child("ptr_mark");
  // Just a missing mark or the exact text 0 means null. Any other text counts as set, so the mark
  // with a leading space in case S-7 still leads to its value.
  if (!mark || Text(mark) == "0") return Element();
  return raw.Child("ptr_value");
}

// Reads the first `vector` alone and drops null items, so the result can be shorter than the list
// of children. In the last record of "fields", the `items` child, the empty item, the null item
// and the second vector add nothing, which leaves one extent at byte 6291456.
std::vector<Element> Pointees(Element holder) {
  std::vector<Element> records;
  for (Element item = holder.Child("vector").FirstChild(); item; item = item.NextSibling())
    if (item.Name() == "item")
      if (const Element record = Pointee(item)) records.push_back(record);
  return records;
}

// An unset flag and a decoded record that holds no failure both give an empty string, so the
// listing does not tell them apart.
std::string ErrorText(Element optional) {
  if (Text(optional.Child("is_init")) != "1") return "";
  Common::Error error;
  try {
    Serialization::TextToValue(optional.Child("value").WideText(), error);
  } catch (const Common::Error&) {
    // This wording has to equal what Host::ListDisks puts in fsError, because Fields prints that
    // text and the "errors" case holds a record that does not decode.
    return "an error record that does not decode";
  }
  return error.Failed() ? Host::DescribeError(error) : "";
}

// Only what the table's disks carry: GPT and dos spaces on disks of known
// sector size.
std::vector<Host::DiskListing> ListDisks(Element view) {
  // Disks and spaces keep packet order here; nothing is sorted. The packets compared against this
  // reader list their spaces by rising start, and a new case should do the same, or a difference
  // in order would show up as a failure.
  std::vector<Host::DiskListing> disks;
  const Element computer = Pointee(view.Child("Target"));
  // Spaces are collected first and resolved after the group loop, since a space names its disk by
  // ID and that disk's record comes later in the packet.
  std::vector<Element> spaces;
  for (Element group : Pointees(computer.Child("Groups"))) {
    for (Element space : Pointees(group.Child("Spaces"))) spaces.push_back(space);
    for (Element record : Pointees(group.Child("Disks"))) {
      Host::DiskListing disk;
      disk.id = Text(record.Child("ID"));
      uint64_t bytes = 0;
      Number(record.Child("SectorSize"), disk.sectorSize);
      Number(record.Child("Size"), bytes);
      // Divides without a check, so a disk record used with this reader needs a nonzero
      // SectorSize. kGptDisk gives 67108864 / 512 = 131072 sectors.
      disk.sectors = bytes / disk.sectorSize;
      // Two outcomes only: whatever is not PS_MBR is called gpt, which suits the two kinds of disk
      // used here.
      disk.label = Text(record.Child("BaseSchema")) == "PS_MBR" ? "dos" : "gpt";
      disks.push_back(disk);
    }
  }
  for (Element space : spaces) {
    // This pointer decides the branch below: null means free space, set means partition.
    const Element volume = Pointee(space.Child("SpaceVolume"));
    // A space may lie on several extents, and each one that resolves becomes an entry of its own
    // with the same ID.
    for (Element sub : Pointees(space.Child("SubDisks"))) {
      // Pointing into `disks` is sound because the vector no longer grows once this loop runs. The
      // search does not stop at a match, so with a repeated ID the last disk would win.
      Host::DiskListing* disk = nullptr;
      for (Host::DiskListing& d : disks)
        if (d.id == Text(sub.Child("DiskID"))) disk = &d;
      uint64_t start = 0, size = 0;
      // Skips this extent alone and goes on with the next. In case S-4 of "fields" the extent on
      // D-9, a disk the packet does not have, is dropped while the one on D-1 is kept.
      if (!disk || !Number(sub.Child("Start"), start) || !Number(sub.Child("Size"), size)) continue;
      Host::Extent extent;
      extent.id = Text(space.Child("ID"));
      // Integer division: a byte offset that is not a multiple of the sector size is rounded down.
      extent.start = start / disk->sectorSize;
      extent.size = size / disk->sectorSize;
      if (!volume) {
        // The first InExtended counts. Case S-4 of "fields" holds 1 and then 0, and so lies in the
        // container.
        extent.inExtended = Text(space.Child("InExtended")) == "1";
        disk->free.push_back(extent);
        continue;
      }
      extent.type = Text(volume.Child("TypeLong"));
      const Element fs = Pointee(volume.Child("VolumeFileSystem"));
      extent.fileSystem = Text(fs.Child("FSType"));
      // Keeps a null file system pointer apart from a record whose FSType is empty: `fileSystem`
      // is an empty string in both, but haveFileSystem is set only for the record.
      if (fs) {
        extent.haveFileSystem = true;
        extent.fsLabel = Text(fs.Child("Label"));
        Number(fs.Child("BlockSize"), extent.blockSize);
        Number(fs.Child("BlockCount"), extent.blocks);
        Number(fs.Child("FreeBlockCount"), extent.freeBlocks);
        extent.fsError = ErrorText(fs.Child("Error").Child("optional"));
      }
      extent.primary = Text(volume.Child("IsPrimary")) == "1";
      uint64_t number = 0;
      // A text that is no number, such as `x5` in the "fields" case, leaves the Extent's default
      // number in place.
      if (Number(volume.Child("PartitionNumber"), number)) extent.number = static_cast<uint32_t>(number);
      // The scheme comes from the space itself, not from the disk's BaseSchema, so one disk can
      // show entries read in different ways. The text is compared after references are resolved:
      // `PS&#95;GPT` equals PS_GPT.
      const std::string scheme = Text(space.Child("PsType"));
      if (scheme == "PS_MBR") {
        uint64_t code = 0;
        Number(volume.Child("MbrSpecificPartitionType"), code);
        char hex[8];
        // Lower-case hex without prefix or padding: 131 becomes `83` and 7 becomes `7`. The buffer
        // has room for seven digits and the terminator; snprintf cuts off what goes beyond.
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(code));
        extent.typeCode = hex;
        extent.kind = extent.primary ? "primary" : "logical";
        extent.bootable = Text(volume.Child("IsActive")) == "1";
      } else {
        // For a scheme other than PS_MBR the type code is the TypeShort text as it stands. Name
        // and UUID are filled for an exact PS_GPT alone, so a scheme of the wrong form shows up in
        // the comparison as empty fields.
        extent.typeCode = Text(volume.Child("TypeShort"));
        if (scheme == "PS_GPT") {
          extent.name = Text(volume.Child("HumanName"));
          extent.uuid = Text(volume.Child("VolumeGuid"));
        }
      }
      disk->partitions.push_back(extent);
    }
  }
  return disks;
}

}  // namespace reference

// Every field of a listing, one line a partition or free space.
std::string Fields(const std::vector<Host::DiskListing>& disks) {
  // Turning listings into text lets a single string comparison cover the whole packet and shows
  // the differing line on failure. A field left out of these lines goes unchecked, so a new Extent
  // field that the reader fills must be added here.
  std::string out;
  for (const Host::DiskListing& d : disks) {
    out += "disk " + d.id + " " + d.label + " " + std::to_string(d.sectorSize) + "x" + std::to_string(d.sectors) + "\n";
    for (const Host::Extent& e : d.partitions)
      out += " part id=" + e.id + " at=" + std::to_string(e.start) + "+" + std::to_string(e.size) + " type=" +
             e.type + " code=" + e.typeCode + " fs=" + e.fileSystem + " have=" + std::to_string(e.haveFileSystem) +
             " label=" + e.fsLabel + " blocks=" + std::to_string(e.blockSize) + "/" + std::to_string(e.blocks) +
             "/" + std::to_string(e.freeBlocks) + " error=" + e.fsError + " name=" + e.name + " uuid=" + e.uuid +
             " kind=" + e.kind + " primary=" + std::to_string(e.primary) + " boot=" + std::to_string(e.bootable) +
             " number=" + std::to_string(e.number) + "\n";
    for (const Host::Extent& e : d.free)
      out += " free id=" + e.id + " at=" + std::to_string(e.start) + "+" + std::to_string(e.size) +
             " extended=" + std::to_string(e.inExtended) + "\n";
  }
  return out;
}

std::string ErrorRecord(const Common::Error& error) {
  const std::u16string wide = Serialization::ValueToText(error);
  // Narrows one character at a time, which loses nothing because Base64 stays within ASCII.
  return std::string(wide.begin(), wide.end());  // Base64
}

// `error` is a complete Error element, or an empty string for a record that has none. FSType
// stands after the counts here, while the dos packet above has it first, so the field order
// differs between the tests.
std::string FileSystem(const std::string& fsType, const std::string& error) {
  return "<Label>l</Label><BlockSize>512</BlockSize><BlockCount>100</BlockCount><FreeBlockCount>7</FreeBlockCount>"
         "<FSType>" + fsType + "</FSType>" + error;
}
// Puts the record in as given, without encoding it; this is how the "errors" case gets its
// undecodable `%%%` under a set flag.
std::string SetError(const std::string& record) {
  return "<Error><optional><is_init>1</is_init><value>" + record + "</value></optional></Error>";
}

// The GUID also serves as a marker: cases that hold several volumes give them different ones, such
// as `first` and `second`, so the listing shows which volume was read. The exact text of the
// TypeLong element matters as well, since the "type names" case searches for it.
std::string GptVolume(const std::string& fs, const std::string& guid) {
  return "<VolumeFileSystem>" + Pointer(fs) + "</VolumeFileSystem><TypeShort>T-1</TypeShort><TypeLong>Data</TypeLong>"
         "<VolumeGuid>" + guid + "</VolumeGuid><HumanName>n</HumanName><IsPrimary>0</IsPrimary>"
         "<PartitionNumber>0</PartitionNumber>";
}

// The space is 1 MiB long, or 2048 sectors on kGptDisk, so starts that rise in steps of 1048576
// lie next to each other without overlap.
std::string GptSpace(const std::string& id, uint64_t start, const std::string& volume, const char* disk = "D-1") {
  return "<ID>" + id + "</ID><SubDisks>" + Vector({Extent(disk, start, 1048576)}) + "</SubDisks><SpaceVolume>" +
         Pointer(volume) + "</SpaceVolume><PsType>PS_GPT</PsType>";
}

const char kGptDisk[] =
    "<ID>D-1</ID><Size>67108864</Size><SectorSize>512</SectorSize><BaseSchema>PS_GPT</BaseSchema>"
    "<DeviceModel>m</DeviceModel>";

// Reply packets whose records hold their fields and pointer parts missing,
// repeated, out of order and of the wrong form, and error records that
// repeat and change: the listing reads each as the plain lookups do.
TEST(HostViewListing, ReadsEachRecordAsTheFieldLookupsDo) {
  // A set flag with an error that reports no failure: the record is present and decodes, yet
  // fsError must stay empty.
  const std::string ok = ErrorRecord(Common::Error());
  // The "errors" case uses this record again after other ones, so a decoded text carried over from
  // the wrong partition would show in the listing.
  const std::string gone = ErrorRecord(Common::Error(0, 0x2A001, "the disk went away"));
  const std::string other = ErrorRecord(Common::Error(0, 0x2A002, "another"));
  const std::string fsOk = FileSystem("FS_EXT4", SetError(ok));
  // Takes the parts of a raw pointer as they are, unlike Pointer, so that a case can reorder,
  // repeat or omit them.
  const auto raw = [](const std::string& parts) { return "<shared_ptr><raw_ptr>" + parts + "</raw_ptr></shared_ptr>"; };
  // Like GptSpace, but the caller writes the whole SpaceVolume content, including the pointer's
  // own elements.
  const auto withVolume = [](const std::string& id, uint64_t start, const std::string& volumePointer) {
    return "<ID>" + id + "</ID><SubDisks>" + Vector({Extent("D-1", start, 1048576)}) + "</SubDisks><SpaceVolume>" +
           volumePointer + "</SpaceVolume><PsType>PS_GPT</PsType>";
  };
  const std::string volume = GptVolume(fsOk, "G-1");
  const struct {
    const char* name;
    std::vector<std::string> spaces;
  } cases[] = {
      {"plain", {GptSpace("S-1", 1048576, volume), GptSpace("S-2", 2097152, GptVolume(fsOk, "G-2"))}},
      // Error records: the same, another, one that does not decode, the
      // first again, none, and a set flag of the wrong form.
      {"errors",
       {GptSpace("S-1", 1048576, GptVolume(FileSystem("FS_EXT4", SetError(gone)), "G-1")),
        GptSpace("S-2", 2097152, GptVolume(FileSystem("FS_EXT4", SetError(gone)), "G-2")),
        GptSpace("S-3", 3145728, GptVolume(FileSystem("FS_EXT4", SetError(other)), "G-3")),
        GptSpace("S-4", 4194304, GptVolume(FileSystem("FS_EXT4", SetError("%%%")), "G-4")),
        GptSpace("S-5", 5242880, GptVolume(FileSystem("FS_EXT4", SetError(gone)), "G-5")),
        GptSpace("S-6", 6291456, GptVolume(FileSystem("FS_EXT4", SetError(ok)), "G-6")),
        GptSpace("S-7", 7340032, GptVolume(FileSystem("FS_EXT4", ""), "G-7")),
        GptSpace("S-8", 8388608,
                 GptVolume(FileSystem("FS_EXT4", "<Error><optional><is_init>1 </is_init><value>" + gone +
                                                     "</value></optional></Error>"),
                           "G-8")),
        GptSpace("S-9", 9437184, GptVolume(FileSystem("FS_EXT4", SetError(gone)), "G-9"))}},
      // Type names that repeat, change and come back, spelled and decoded
      // (spaces folded, references, a NUL the UTF-8 ends at).
      {"type names",
       [&] {
         std::vector<std::string> spaces;
         // The order carries the test: neighbours that are equal, the same words spelled
         // differently, and a return to an earlier name after others. The entries with a NUL
         // differ solely behind it.
         const char* names[] = {"Data partition", "Data partition", "Linux&#32;swap", "Data  partition",
                                "Data partition", "Data&#0;x",      "Data",           "Data&#0;y",
                                "",               "Data partition"};
         uint64_t start = 1048576;
         for (const char* name : names) {
           std::string v = volume;
           // 25 is the length of the replaced element: 10 for the opening tag, 4 for `Data`, 11
           // for the closing tag. It has to change together with the text in GptVolume.
           v.replace(v.find("<TypeLong>Data</TypeLong>"), 25, std::string("<TypeLong>") + name + "</TypeLong>");
           // The ID is the start in MiB: 1048576 >> 20 is 1, so the ten names become S-1 to S-10.
           spaces.push_back(GptSpace("S-" + std::to_string(start >> 20), start, v));
           start += 1048576;
         }
         return spaces;
       }()},
      // A pointer's parts out of order, repeated, missing, and after other
      // children; a mark of the wrong form.
      {"pointer parts",
       {withVolume("S-1", 1048576, raw("<ptr_value>" + volume + "</ptr_value><ptr_mark>1</ptr_mark>")),
        withVolume("S-2", 2097152,
                   raw("<ptr_mark>1</ptr_mark><ptr_value>" + GptVolume(fsOk, "first") + "</ptr_value><ptr_value>" +
                       GptVolume(fsOk, "second") + "</ptr_value>")),
        withVolume("S-3", 3145728,
                   raw("<ptr_value>" + GptVolume(fsOk, "before") + "</ptr_value><ptr_mark>1</ptr_mark><ptr_value>" +
                       GptVolume(fsOk, "after") + "</ptr_value>")),
        withVolume("S-4", 4194304, raw("<x>1</x><ptr_mark>1</ptr_mark><ptr_value>" + volume + "</ptr_value>")),
        withVolume("S-5", 5242880, raw("<ptr_mark>0</ptr_mark><ptr_value>" + volume + "</ptr_value>")),
        withVolume("S-6", 6291456, raw("<ptr_value>" + volume + "</ptr_value>")),
        withVolume("S-7", 7340032, raw("<ptr_mark> 1</ptr_mark><ptr_value>" + volume + "</ptr_value>")),
        withVolume("S-8", 8388608,
                   "<y/><shared_ptr><raw_ptr><ptr_mark>1</ptr_mark><ptr_value>" + GptVolume(fsOk, "one") +
                       "</ptr_value></raw_ptr></shared_ptr><shared_ptr>" + raw("") + "</shared_ptr>"),
        withVolume("S-9", 9437184,
                   "<shared_ptr><z/><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr><raw_ptr><ptr_mark>1</ptr_mark>"
                   "<ptr_value>" + volume + "</ptr_value></raw_ptr></shared_ptr>"),
        withVolume("S-10", 10485760, "<shared_ptr><raw_ptr><ptr_mark>1</ptr_mark></raw_ptr></shared_ptr>"),
        withVolume("S-11", 11534336, raw("<ptr_mark>1</ptr_mark><x/><ptr_value>" + volume + "</ptr_value>"))}},
      // Fields repeated, out of order, missing and of the wrong form; texts
      // that are decoded (folded whitespace, references), one after another.
      {"fields",
       {"<SubDisks>" + Vector({Extent("D-1", 1048576, 1048576)}) + "</SubDisks><PsType>PS&#95;GPT</PsType><ID>S-1</ID>"
        "<ID>S-dup</ID><SpaceVolume>" +
            Pointer("<PartitionNumber>7</PartitionNumber><HumanName>a &amp; b</HumanName><TypeLong>Linux  data "
                    "</TypeLong><TypeLong>second</TypeLong><VolumeGuid> G 1 </VolumeGuid><TypeShort>T&#45;2</TypeShort>"
                    "<VolumeFileSystem>" + Pointer(FileSystem("FS_NTFS", SetError(gone))) + "</VolumeFileSystem>") +
            "</SpaceVolume>",
        GptSpace("S-2", 2097152,
                 "<TypeLong>x</TypeLong><PartitionNumber>x5</PartitionNumber><IsPrimary>1</IsPrimary>"
                 "<VolumeFileSystem>" + std::string(kNullPointer) + "</VolumeFileSystem>"),
        "<ID>S-3</ID><SubDisks>" + Vector({Extent("D-1", 3145728, 1048576)}) + "</SubDisks><SpaceVolume>" +
            Pointer(volume) + "</SpaceVolume><PsType> PS_GPT</PsType>",
        "<ID>S-4</ID><SubDisks>" + Vector({Extent("D&#45;1", 4194304, 1048576), Extent("D-9", 0, 512)}) +
            "</SubDisks><SpaceVolume>" + kNullPointer + "</SpaceVolume><InExtended>1</InExtended><InExtended>0"
            "</InExtended>",
        "<ID>S-5</ID><SubDisks>" +
            Vector({"<DiskID>D-1</DiskID><DiskID>D-9</DiskID><Size>512</Size><Start>5242880</Start>",
                    "<DiskID>D-1</DiskID><Start>-1</Start><Size>512</Size>"}) +
            "</SubDisks><SpaceVolume>" + kNullPointer + "</SpaceVolume>",
        "<ID>S-6</ID><SubDisks><vector><items>" + Pointer(Extent("D-1", 8388608, 512)) + "</items><item>" + Pointer(Extent("D-1", 6291456, 512)) +
            "</item><item/><item>" + std::string(kNullPointer) + "</item></vector><vector>" + "<item>" +
            Pointer(Extent("D-1", 7340032, 512)) + "</item></vector></SubDisks><SpaceVolume>" + kNullPointer +
            "</SpaceVolume>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Reply(c.spaces, kGptDisk);
    Host::Packet reply;
    std::string why;
    // A packet that does not parse ends the whole test, so the cases after it are not run.
    ASSERT_TRUE(Host::ParsePacket(Host::Bytes(text.begin(), text.end()), reply, why)) << why;
    const Host::Element view = Host::ReplyView(reply, "GetView");
    const std::vector<Host::DiskListing> expected = reference::ListDisks(view);
    // Without this, a view in which neither reader finds a disk would compare as two equal empty
    // strings.
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(Fields(Host::ListDisks(view)), Fields(expected));
  }
}

// Answers of many partitions, with texts and numbers that fill the
// writer's blocks to their ends and past them, and repeated texts that
// change and come back: python's json reads each field back as the listing
// holds it.
TEST(HostViewListing, LongAnswersReadBackFieldForField) {
  Host::DiskListing disk;
  disk.image = "/images/" + std::string(3000, 'i') + "\"q\\9";  // ends in a digit: a "p" before the number
  disk.label = "gpt";
  disk.sectorSize = 512;
  // The largest sector count whose size in bytes still fits in 64 bits, 36028797018963967.
  disk.sectors = UINT64_MAX / 512;
  // Taken by n % 6, so a value repeats, changes, comes back, turns empty and changes again; the
  // text then starts over with `A` after `B`.
  const char* types[] = {"A", "A", "B", "A", "", "B"};
  for (uint32_t n = 0; n < 60; ++n) {
    Host::Extent p;
    p.number = n + 1;
    p.start = n * 99 + 1;
    // Every third partition has size 0, which exercises the rule that the end then equals the
    // start instead of falling one below it.
    p.size = n % 3 ? n * 1000003 : 0;
    p.typeCode = types[n % 6];
    p.type = n % 4 ? "Linux data" : "swap";
    p.fileSystem = n % 5 ? "FS_EXT4" : "FS_NONE";
    // The long name puts its tab, control character and quote after 5000 plain characters, so the
    // escapes come at the far end of a long text.
    p.name = n == 7 ? std::string(5000, 'n') + "\t\x01\"" : "p" + std::to_string(n);
    p.uuid = n % 2 ? "" : "U-" + std::to_string(n);
    p.fsLabel = n == 11 ? std::string(2047, 'l') : "";
    p.blocks = n == 13 ? UINT64_MAX : n * 10;
    // At n = 17 there are more free blocks than the 170 blocks in total, so no used count exists.
    // In the other partitions the free count is at most the total.
    p.freeBlocks = n == 17 ? UINT64_MAX : n;
    // Twenty digits, and above the largest signed 64-bit value, so it reads back right only if
    // written as unsigned.
    p.blockSize = n == 19 ? 10000000000000000000ull : 4096;
    p.fsError = n == 23 ? std::string(4100, 'e') : "";
    p.id = "S-" + std::to_string(n);
    disk.partitions.push_back(p);
  }
  // Starts on both sides of a change in digit count: 9 and 10, 99 and 100. Start 0 also gives size
  // 0, and the odd starts are the ones marked as extended.
  for (uint64_t start : {0ull, 9ull, 10ull, 99ull, 100ull, 12345678901234567ull}) {
    Host::Extent f;
    f.start = start;
    f.size = start / 3;
    f.inExtended = start % 2;
    disk.free.push_back(f);
  }
  // The same disk twice: the second copy must differ in its index alone, so whatever the writer
  // remembers of repeated texts must not leak from one disk into the next.
  const std::string json = Host::DisksAsJson({disk, disk});
  // One line a field, each as python reads it back.
  const std::string read = TestSupport::ToolOutput(
      {"python3", "-c",
       "import json,sys\n"
       "d=json.loads(sys.stdin.buffer.read().decode())\n"
       "out=[]\n"
       "for k in d['disks']:\n"
       "  out.append(repr((k['disk'],k['image'],k['sectorsize'],k['sectors'],k['label'],k['id'])))\n"
       "  for p in k['partitions']: out.append(repr(sorted(p.items())))\n"
       "  for f in k['free']: out.append(repr(sorted(f.items())))\n"
       "sys.stdout.buffer.write('\\n'.join(out).encode())\n"},
      json);
  // Writes a text the way python's repr does, for the characters used here. repr changes to double
  // quotes for a text with a single quote and no double quote, and other control characters have
  // escapes this does not know, so new test texts should avoid both.
  const auto py = [](const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\\' || c == '\'')
        out += std::string("\\") + c;
      else if (c == '\t')
        out += "\\t";
      else if (c == '\x01')
        out += "\\x01";
      else
        out += c;
    }
    return out + "'";
  };
  std::string expected;
  for (int k = 0; k < 2; ++k) {
    // The last field is empty because the test sets no disk ID.
    expected += "(" + std::to_string(k) + ", " + py(disk.image) + ", 512, " + std::to_string(disk.sectors) +
                ", 'gpt', '')\n";
    for (const Host::Extent& p : disk.partitions) {
      // Mirrors the listing's rule for the last sector: n = 1 starts at 100 with 1000003 sectors
      // and ends at 1000102, while n = 3 has size 0 and starts and ends at 298.
      const uint64_t end = p.size ? p.start + p.size - 1 : p.start;
      // JSON null reads back as None. At n = 17 the subtraction would wrap around; at n = 13 it
      // gives the 64-bit maximum less 13.
      const std::string used = p.freeBlocks <= p.blocks ? std::to_string(p.blocks - p.freeBlocks) : "None";
      // The keys stand in alphabetical order because the script sorts them, so a new JSON field
      // goes in at its sorted place. Key order as written is checked by HostViewJson instead. The
      // fixed values, such as `bootable` False, hold because the loop above leaves those fields
      // unset.
      expected += "[('blocks', " + std::to_string(p.blocks) + "), ('blocksize', " + std::to_string(p.blockSize) +
                  "), ('bootable', False), ('bytes', " + std::to_string(p.size * 512) + "), ('end', " +
                  std::to_string(end) + "), ('filesystem', " + py(p.fileSystem) + "), ('freeblocks', " +
                  std::to_string(p.freeBlocks) + "), ('fserror', " + py(p.fsError) + "), ('fsreason', ''), ('fssupport', ''), " +
                  "('fstype', " + py(p.fileSystem == "FS_NONE" || p.fileSystem.empty() ? "none" : p.fileSystem) +
                  "), ('fsversion', ''), ('id', " + py(p.id) +
                  "), ('kind', ''), ('label', " + py(p.fsLabel) + "), ('name', " + py(p.name) + "), ('node', " +
                  py(Host::PartitionDeviceName(disk.image, p.number)) + "), ('number', " + std::to_string(p.number) +
                  "), ('size', " + std::to_string(p.size) + "), ('start', " + std::to_string(p.start) +
                  "), ('type', " + py(p.typeCode) + "), ('typename', " + py(p.type) + "), ('usedblocks', " + used +
                  "), ('uuid', " + py(p.uuid) + ")]\n";
    }
    for (size_t i = 0; i < disk.free.size(); ++i) {
      // The index counts free spaces per disk, so it starts from 0 again for the second copy.
      const Host::Extent& f = disk.free[i];
      const uint64_t end = f.size ? f.start + f.size - 1 : f.start;
      expected += "[('bytes', " + std::to_string(f.size * 512) + "), ('end', " + std::to_string(end) +
                  "), ('extended', " + (f.inExtended ? "True" : "False") + "), ('free', " + std::to_string(i) +
                  "), ('size', " + std::to_string(f.size) + "), ('start', " + std::to_string(f.start) + ")]\n";
    }
  }
  // The script joins its lines without a line break at the end, so the last one built here is
  // taken off.
  expected.pop_back();
  EXPECT_EQ(read, expected);
}

}  // namespace
