// corvane_host against the real plug-in: registering its components, routine
// requests as text and binary packets, the replies, and the command line of
// the routine commands with their error texts and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::TempDir;
namespace fs = std::filesystem;

const std::string kPlugin = CORVANE_TEST_REAL_PLUGIN;
const std::string kNotSupported = "error 0x950031: This action is not supported.";

RunResult Host(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", kPlugin});
  return RunProgram(args);
}

void Write(const fs::path& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_EQ(std::fclose(f), 0);
}

std::string Binary(const std::string& text) {
  buf_ifile<char> in(text.data(), static_cast<uint32_t>(text.size()));
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_TRUE(xml_parser::ParseDocument(root, in, line, column)) << text;
  if (!root) return std::string();
  buf_ofile<unsigned char> out;
  xml_parser::binary_writer(*root).Write(out);
  const std::vector<unsigned char>& bytes = out.Data();
  return std::string(bytes.begin(), bytes.end());
}

TEST(HostProgramTest, RegistersTheThreeComponentsInOrder) {
  RunResult r = Host({"components"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "loaded " + kPlugin +
                "\n"
                "187 \"Disk manager local, zo_api 2\" 5.1 stub\n"
                "  casts: PN6Common13DynamicCasterE PN19ComponentManagement9ComponentE "
                "PN16DiskManagementEx18DiskManagerMounterE\n"
                "367 \"Sectoria Manager 2\" 1.1 stub\n"
                "  casts: PN6Common13DynamicCasterE PN19ComponentManagement9ComponentE "
                "PN16DiskManagementEx15SectoriaManagerE\n"
                "207 \"RebootManager\" 1.1 no stub\n"
                "  casts: PN6Common13DynamicCasterE PN19ComponentManagement9ComponentE "
                "PN16RebootManagement13RebootManagerE\n"
                "add-ons 1\n");
}

TEST(HostProgramTest, PluginWithoutTheRegistrationExports) {
  RunResult r = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_PLUGIN, "components"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(CORVANE_TEST_PLUGIN) + ": not exported: ComponentInitializePlugin\n");
}

// Every routine by name reaches its component through its stub and answers
// with its reply packet (the disk manager's on a machine without disks, the
// sector editor's stand-in refusing); numbers the stubs do not know are
// refused before anything runs.
TEST(HostProgramTest, RoutinesByNameAndUnknownNumbers) {
  const std::string kRefused = "the request was refused: error 0xAD000B: ERROR_UNKNOWN_COMPONENT_METHOD";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPart;       // empty: no error line
    std::string replyElement;  // empty: the stub refused, no reply
  } cases[] = {
      {{"call", "DiskManagerEx", "GetView"}, 0, "", "reply_DiskManagerEx_GetView"},
      {{"call", "DiskManagerEx", "IsRebootRequired"}, 0, "", "reply_DiskManagerEx_IsRebootRequired"},
      {{"call", "SectoriaManager", "Read"}, 1, "Read: " + kNotSupported, "reply_SectoriaManager_Read"},
      {{"call", "DiskManagerEx", "0"}, 1, "0: " + kRefused, ""},
      {{"call", "DiskManagerEx", "15"}, 1, "15: " + kRefused, ""},
      {{"call", "SectoriaManager", "1"}, 1, "1: " + kRefused, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Host(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
    if (!c.errPart.empty()) {
      EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.args[2] << ": " << r.err;
    }
    if (c.replyElement.empty()) {
      EXPECT_EQ(r.out, "loaded " + kPlugin + "\n") << c.args[2];
    } else {
      EXPECT_NE(r.out.find("<" + c.replyElement + ">"), std::string::npos) << r.out;
    }
    if (c.status == 0) {
      EXPECT_NE(r.out.find("<result>AQ==</result>"), std::string::npos) << "success: " << r.out;
    }
  }
}

// The requests the host sends and the replies it gets are well-formed
// packets, and the binary form of a request answers as its text does.
TEST(HostProgramTest, TextAndBinaryRequestsGiveTheSameReply) {
  TempDir dir;
  // The reply of this routine holds no fresh view identifier, so both
  // forms must give it byte for byte.
  const std::string request =
      "<XML_SERIALIZER><request_DiskManagerEx_IsRebootRequired><view/><mode><RebootMode>NEEDED_AFTER</RebootMode>"
      "</mode></request_DiskManagerEx_IsRebootRequired></XML_SERIALIZER>";
  Write(dir / "reboot.xml", request);
  Write(dir / "reboot.bxml", Binary(request));
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "binary");
  RunResult text = Host({"--packets", dir / "text", "call", "DiskManagerEx", "IsRebootRequired", "--request",
                         dir / "reboot.xml"});
  RunResult binary = Host({"--packets", dir / "binary", "call", "DiskManagerEx", "IsRebootRequired", "--request",
                           dir / "reboot.bxml"});
  RunResult converted =
      Host({"call", "DiskManagerEx", "IsRebootRequired", "--request", dir / "reboot.xml", "--bxml"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("<mode><RebootMode>NOT_NEEDED</RebootMode></mode>"), std::string::npos) << text.out;
  EXPECT_EQ(binary.status, text.status);
  EXPECT_EQ(binary.out, text.out);
  EXPECT_EQ(binary.err, text.err);
  EXPECT_EQ(converted.out, text.out);
  EXPECT_TRUE(fs::exists(dir / "binary/00-request.bxml"));
  for (const char* kept : {"text/00-request.xml", "text/00-reply.xml", "binary/00-reply.xml"}) {
    ASSERT_TRUE(fs::exists(dir / kept)) << kept;
    RunResult lint = RunProgram({"xmllint", "--noout", dir / kept});
    EXPECT_EQ(lint.status, 0) << kept << ": " << lint.err;
  }
}

// The packets of the view command, kept as sent: the host's own GetView
// request passes the XML checker too.
TEST(HostProgramTest, ViewSendsAWellFormedRequest) {
  TempDir dir;
  RunResult r = Host({"--packets", dir.Path(), "view"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded " + kPlugin + "\n") << "no disk without an image";
  for (const char* kept : {"00-request.xml", "00-reply.xml"}) {
    RunResult lint = RunProgram({"xmllint", "--noout", dir / kept});
    EXPECT_EQ(lint.status, 0) << kept << ": " << lint.err;
  }
}

// Bad command lines are refused before the plug-in is asked anything, with
// status 2; files that cannot be used name the file, with status 1.
TEST(HostProgramTest, CommandLineErrors) {
  TempDir dir;
  Write(dir / "broken.xml", "<XML_SERIALIZER><request_DiskManagerEx_GetView>");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPart;
  } cases[] = {
      {{"call"}, 2, "call: needs a component and a routine"},
      {{"call", "DiskManagerEx", "Frobnicate"}, 2, "call: no routine Frobnicate of component DiskManagerEx"},
      {{"call", "RebootManager", "1"}, 2, "call: no routine 1 of component RebootManager"},
      {{"call", "DiskManagerEx", "GetView", "--version", "x"}, 2, "call: --version needs a number, not x"},
      {{"call", "DiskManagerEx", "GetView", "--bogus"}, 2, "call: bad argument: --bogus"},
      {{"call", "DiskManagerEx", "GetView", "--request", dir / "missing.xml"},
       1,
       (dir / "missing.xml") + ": No such file or directory"},
      {{"call", "DiskManagerEx", "GetView", "--request", dir / "broken.xml", "--bxml"},
       1,
       (dir / "broken.xml") + ": not a well-formed document"},
      {{"view", "--yaml"}, 2, "view: bad argument: --yaml"},
      {{"components", "extra"}, 2, "components: unexpected argument: extra"},
      {{"create-volume"}, 2, "create-volume: needs --disk N and --free K"},
      {{"create-volume", "--disk", "0"}, 2, "create-volume: needs --disk N and --free K"},
      {{"create-volume", "--disk", "x", "--free", "0"}, 2, "create-volume: --disk needs a number, not x"},
      {{"create-volume", "--disk", "-1", "--free", "0"}, 2, "create-volume: --disk needs a number, not -1"},
      {{"create-volume", "--disk", "0", "--free"}, 2, "create-volume: --free needs a number"},
      {{"create-volume", "--disk", "0", "--free", "0", "--size", "0"},
       2,
       "create-volume: --size needs a positive number of sectors"},
      {{"create-volume", "--disk", "0", "--free", "0", "--letter", "E"}, 2, "create-volume: bad argument: --letter"},
      {{"--image", dir / "missing.img", "view"}, 1, (dir / "missing.img") + ": No such file or directory"},
      {{"--image", dir.Path(), "view"}, 1, dir.Path() + ": not an image file"},
      {{"--image", (dir / "a.img") + ":1000", "view"}, 2, "the sector size must be 512, 2048 or 4096"},
      {{"--image"}, 2, "--image needs a path"},
      {{"--packets"}, 2, "--packets needs a folder"},
  };
  for (const Case& c : cases) {
    RunResult r = Host(c.args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << what << ": " << r.err;
  }
}

// With an image named, the routines run against it. Without --commit, and
// on every error (a disk or free space the view does not have, a size larger
// than the space, an operation the engine refuses), the image is untouched.
TEST(HostProgramTest, CreateVolumeWithoutCommitWritesNothing) {
  TempDir dir;
  const fs::path image = dir / "disk.img";
  Write(image, "");
  fs::resize_file(image, 64u << 20);
  // Four primary partitions: a fifth primary in the gap between them cannot be.
  RunResult layout = RunProgram({"sfdisk", "-q", image.string()},
                                std::string("label: dos\nstart=2048, size=8192\nstart=10240, size=8192\n"
                                            "start=18432, size=8192\nstart=40960, size=8192\n"));
  ASSERT_EQ(layout.status, 0) << layout.err;
  const std::string before = RunProgram({"sha256sum", image.string()}).out;
  const std::string disk = image.string() + ":512";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;  // in stdout on success, in stderr otherwise
  } cases[] = {
      {{"view"}, 0, "  free 1: start=26624 size=14336\n"},
      {{"view", "--json"},
       0,
       "\"free\": [{\"start\": 1, \"size\": 2047, \"extended\": false}, {\"start\": 26624, \"size\": 14336, "
       "\"extended\": false}, "},
      {{"create-volume", "--disk", "1", "--free", "0"}, 1, "create-volume: the view has no disk 1 (1 disks)"},
      {{"create-volume", "--disk", "0", "--free", "3"}, 1, "create-volume: disk 0 has no free space 3 (3 free spaces)"},
      {{"create-volume", "--disk", "0", "--free", "1", "--size", "14337", "--commit"},
       1,
       "create-volume: --size 14337 is larger than free space 1 (14336 sectors)"},
      {{"create-volume", "--disk", "0", "--free", "1", "--commit"},
       1,
       "Apply: error 0x950014: Applying has failed. (reason: error 0x9500A0: Cannot add more volumes: There are "
       "already four primary volumes on the MBR disk."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--image", disk};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Host(args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.part), std::string::npos) << what << "\n" << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("new partition"), std::string::npos) << what << r.out;
    }
  }
  EXPECT_EQ(RunProgram({"sha256sum", image.string()}).out, before);
}

}  // namespace
