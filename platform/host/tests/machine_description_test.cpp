// The machine description: what a valid file builds, and the line and
// reason of each refusal.
#include "host/machine_description.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// One text mixes a CRLF line end, a whole-line comment, a trailing comment, an empty line and
// repeated statements, so each has to be handled without disturbing its neighbours.
TEST(MachineDescription, ReadsEveryStatement) {
  std::string error;
  auto d = host::parseMachineDescription(
      "# two adapters\r\ncpus 3 2\ni210 cam-wire\ni210 peer_wire   # bridged\n\n"
      "camera cam-wire 60\ncamera cam-wire\nbridge peer_wire veth.orv-1\n",
      &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->windowsCpus, 3u);
  EXPECT_EQ(d->dedicatedCpus, 2u);
  EXPECT_EQ(d->i210Wires, (std::vector<std::string>{"cam-wire", "peer_wire"}));
  ASSERT_EQ(d->cameras.size(), 2u);
  EXPECT_EQ(d->cameras[0].frameRate, 60.0f);
  // The second camera line gives no rate, so the struct's default remains.
  EXPECT_EQ(d->cameras[1].frameRate, 30.0f);
  ASSERT_EQ(d->bridges.size(), 1u);
  EXPECT_EQ(d->bridges[0].wire, "peer_wire");
  // The dot is legal here because this is an interface name; a wire name with one would be
  // refused.
  EXPECT_EQ(d->bridges[0].interface, "veth.orv-1");
}

TEST(MachineDescription, ReadsALineScanCamera) {
  std::string error;
  auto d = host::parseMachineDescription("i210 w\nlinecamera w 2048 64\nlinecamera w 16 4 2500\n", &error);
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->cameras.size(), 2u);
  EXPECT_TRUE(d->cameras[0].lineScan);
  EXPECT_EQ(d->cameras[0].width, 2048u);
  EXPECT_EQ(d->cameras[0].lines, 64u);
  EXPECT_EQ(d->cameras[0].lossPerMillion, 0u);
  EXPECT_EQ(d->cameras[1].lossPerMillion, 2500u);
  for (const char* bad : {"i210 w\nlinecamera w\n", "i210 w\nlinecamera w 0 64\n", "i210 w\nlinecamera w 64 5000\n",
                          "i210 w\nlinecamera w 64 64 1000001\n", "i210 w\nlinecamera w 64 64 1 2\n"}) {
    EXPECT_FALSE(host::parseMachineDescription(bad, &error)) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test; the limits that
    // follow in the message are not compared.
    EXPECT_EQ(error.rfind("line 2: \"linecamera\" takes", 0), 0u) << error;
  }
}

TEST(MachineDescription, TheDefaultIsTheDemosMachine) {
  const host::MachineDescription d = host::defaultMachineDescription();
  EXPECT_EQ(d.windowsCpus, 2u);
  EXPECT_EQ(d.dedicatedCpus, 1u);
  ASSERT_EQ(d.i210Wires.size(), 1u);
  ASSERT_EQ(d.cameras.size(), 1u);
  // The camera has to be on the adapter's wire. The default is returned without going through the
  // parser, so its check for wires without an adapter does not cover it.
  EXPECT_EQ(d.cameras[0].wire, d.i210Wires[0]);
  EXPECT_TRUE(d.bridges.empty());
}

TEST(MachineDescription, RefusesWithTheLineAndTheReason) {
  // Nine characters and 300 blanks make 309 bytes. The statement itself is valid, so only the line
  // limit of 256 can refuse it.
  const std::string longLine = "cpus 2 1 " + std::string(300, ' ') + "\n";
  // Whole messages are compared, so a change of wording or of a limit in the parser has to be
  // repeated here. Several inputs sit just past a limit: 17 processors, a wire name of 32
  // characters, a fifth adapter. The 70000 '#' would be a mere comment, but the total size is
  // checked before any line. The two errors about a missing adapter have no line number because
  // they are found after the last line.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"cpus 2 1\nflash wire0\n", "line 2: unknown statement \"flash\" (cpus, i210, camera, linecamera or bridge)"},
      {"CPUS 2 1\n", "line 1: unknown statement \"CPUS\" (cpus, i210, camera, linecamera or bridge)"},
      {"cpus 0 1\n", "line 1: \"cpus\" takes the Windows and the dedicated processors, 1 to 16 and 0 to 16"},
      {"cpus 2 17\n", "line 1: \"cpus\" takes the Windows and the dedicated processors, 1 to 16 and 0 to 16"},
      {"cpus 2 -1\n", "line 1: \"cpus\" takes the Windows and the dedicated processors, 1 to 16 and 0 to 16"},
      {"cpus 99999999999999999999 1\n", "line 1: \"cpus\" takes the Windows and the dedicated processors, 1 to 16 and 0 to 16"},
      {"cpus 2\n", "line 1: \"cpus\" takes the Windows and the dedicated processors, 1 to 16 and 0 to 16"},
      {"cpus 2 1\ncpus 2 1\n", "line 2: \"cpus\" given twice"},
      {"i210\n", "line 1: \"i210\" takes a wire name"},
      {"i210 a/b\n", "line 1: \"i210\" takes a wire name"},
      {"i210 " + std::string(32, 'w') + "\n", "line 1: \"i210\" takes a wire name"},
      {"i210 a\ni210 a\ni210 a\ni210 a\ni210 a\n", "line 5: more than 4 adapters"},
      {"i210 a\ncamera a 0\n", "line 2: \"camera\" takes a wire name and frames per second (1 to 1000)"},
      {"i210 a\ncamera a 12.5\n", "line 2: \"camera\" takes a wire name and frames per second (1 to 1000)"},
      {"i210 a\nbridge a eth0;reboot\n",
       "line 2: \"bridge\" takes a wire name and a Linux interface name (up to 15 characters)"},
      {"i210 a\nbridge a sixteen-letters-x\n",
       "line 2: \"bridge\" takes a wire name and a Linux interface name (up to 15 characters)"},
      {"i210 a\ncamera b\n", "camera on wire \"b\", which no adapter is on"},
      {"i210 a\nbridge b veth0\n", "bridge of wire \"b\", which no adapter is on"},
      {longLine, "line 1: longer than 256 bytes"},
      {std::string(70000, '#'), "the description is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Only the first 60 characters are shown on failure, since one of the texts is 70000 bytes
    // long.
    EXPECT_FALSE(host::parseMachineDescription(c.text, &error)) << c.text.substr(0, 60);
    EXPECT_EQ(error, c.error) << c.text.substr(0, 60);
  }
}

TEST(MachineDescription, TheProcessNamesItsFileInOrvaneMachine) {
  std::string error;
  // The variable may be set in the environment the tests run in, which would hide the built-in
  // machine.
  unsetenv("ORVANE_MACHINE");
  auto d = host::processMachineDescription(&error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->cameras.size(), 1u);

  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = "/tmp/orvane-machine-" + std::to_string(getpid()) + ".txt";
  {
    // The inner block closes the stream, which writes its buffer out before the file is read back.
    std::ofstream f(path);
    f << "cpus 1 1\ni210 w\ni210 w\n";
  }
  setenv("ORVANE_MACHINE", path.c_str(), 1);
  d = host::processMachineDescription(&error);
  ASSERT_TRUE(d) << error;
  // Two adapters on the same wire are accepted, and a description without cameras is valid.
  EXPECT_EQ(d->i210Wires.size(), 2u);
  EXPECT_TRUE(d->cameras.empty());
  {
    // Opening for output empties the file, so the earlier statements are gone. The variable still
    // names the same path, and each call reads the file anew.
    std::ofstream f(path);
    f << "cpus 1 1\nwires 2\n";
  }
  EXPECT_FALSE(host::processMachineDescription(&error));
  // The parser's own message is kept whole behind the variable's name and the path.
  EXPECT_EQ(error, "ORVANE_MACHINE \"" + path + "\": line 2: unknown statement \"wires\" (cpus, i210, camera, linecamera or bridge)");
  // With the file gone, the next call must fail on opening it and must not fall back to the
  // built-in machine.
  std::remove(path.c_str());
  EXPECT_FALSE(host::processMachineDescription(&error));
  EXPECT_EQ(error, "ORVANE_MACHINE: cannot read \"" + path + "\"");
  // The environment belongs to the whole process, so a later test would otherwise inherit a path
  // that no longer exists.
  unsetenv("ORVANE_MACHINE");
}

}  // namespace
