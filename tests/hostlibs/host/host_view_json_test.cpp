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

#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "hostlibs/host/view_records.h"

namespace {

std::string Pointer(const std::string& record) {
  return "<shared_ptr><raw_ptr><ptr_mark>1</ptr_mark><ptr_value>" + record + "</ptr_value></raw_ptr></shared_ptr>";
}
const char kNullPointer[] = "<shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>";

std::string Vector(const std::vector<std::string>& records) {
  std::string items;
  for (const std::string& record : records) items += "<item>" + Pointer(record) + "</item>";
  return "<vector>" + items + "</vector>";
}

std::string Extent(const char* disk, uint64_t start, uint64_t size) {
  return std::string("<DiskID>") + disk + "</DiskID><Start>" + std::to_string(start) + "</Start><Size>" +
         std::to_string(size) + "</Size>";
}

// One group holding its spaces and its disk, as the reply's target computer.
std::string Reply(const std::vector<std::string>& spaces, const std::string& disk) {
  const std::string group = "<Spaces>" + Vector(spaces) + "</Spaces><Disks>" + Vector({disk}) + "</Disks>";
  const std::string computer = "<Groups>" + Vector({group}) + "</Groups><Disks><vector /></Disks>";
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
         "<XML_SERIALIZER><reply_DiskManagerEx_GetView><result>AQ==</result><view><Target>" +
         Pointer(computer) + "</Target></view></reply_DiskManagerEx_GetView></XML_SERIALIZER>\r\n";
}

struct Case {
  const char* name;
  std::string packet;
  const char* image;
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
  const char* dosJson =
      "{\"disks\": [\n"
      "  {\"disk\": 0, \"image\": \"/dev/sdz\", \"sectorsize\": 512, \"sectors\": 16384, \"label\": \"dos\", "
      "\"id\": \"0x12345678\",\n"
      "   \"partitions\": [\n"
      "    {\"number\": 1, \"node\": \"/dev/sdz1\", \"kind\": \"primary\", \"start\": 2048, \"end\": 6143, "
      "\"size\": 4096, \"bytes\": 2097152, \"type\": \"83\", \"typename\": \"Linux\", \"name\": \"\", "
      "\"uuid\": \"\", \"bootable\": true, \"filesystem\": \"FS_EXT2\",\n"
      "     \"label\": \"d\\\"a\\\\t\xC3\xA9\", \"blocksize\": 1024, \"blocks\": 2048, \"freeblocks\": 100, "
      "\"usedblocks\": 1948, \"fserror\": \"\", \"id\": \"S-1\"},\n"
      "    {\"number\": 5, \"node\": \"/dev/sdz5\", \"kind\": \"logical\", \"start\": 8192, \"end\": 10239, "
      "\"size\": 2048, \"bytes\": 1048576, \"type\": \"82\", \"typename\": \"Linux swap\", \"name\": \"\", "
      "\"uuid\": \"\", \"bootable\": false, \"filesystem\": \"\",\n"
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
      "\"bootable\": false, \"filesystem\": \"\",\n"
      "     \"label\": \"\", \"blocksize\": 0, \"blocks\": 0, \"freeblocks\": 0, \"usedblocks\": 0, "
      "\"fserror\": \"\", \"id\": \"S-9\"}\n"
      "   ],\n"
      "   \"free\": []}\n"
      "]}\n";
  return {{"dos", dos, "/dev/sdz", dosJson}, {"gpt", gpt, "/dev/nvme0n1", gptJson}};
}

class HostViewJson : public ::testing::TestWithParam<Case> {};

TEST_P(HostViewJson, PacketWritesBackAndListsAsTheStoredJson) {
  const Case& c = GetParam();
  const Host::Bytes packet(c.packet.begin(), c.packet.end());
  Host::Packet reply;
  std::string why;
  ASSERT_TRUE(Host::ParsePacket(packet, reply, why)) << why;
  EXPECT_TRUE(reply.Plain());

  const std::unique_ptr<xml_parser::tag> root = reply.Root().ToTag();
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(root.get(), out, xml_parser::ByteOrderMark);
  ASSERT_FALSE(out.HasError());
  const std::vector<unsigned char> written = out.Take();
  EXPECT_EQ(std::string(written.begin(), written.end()), c.packet);

  const Host::Element view = Host::ReplyView(reply, "GetView");
  ASSERT_TRUE(view);
  std::vector<Host::DiskListing> disks = Host::ListDisks(view);
  ASSERT_EQ(disks.size(), 1u);
  disks[0].image = c.image;
  EXPECT_EQ(Host::DisksAsJson(disks), c.json);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostViewJson, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
