/*
 * Checks splitting and joining of host and port, the parsing of port numbers, and the whole-file
 * reader with its failure report. The address table runs both ways: what splitHostPort takes apart
 * is given to joinHostPort, whose result may differ from the input.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/file_read.h"

namespace base {
namespace {

TEST(HostPort, SplitsAtTheLastColonOrAfterTheBrackets) {
  struct Case {
    std::string address;
    bool ok;
    std::string host, port, joined;  // joined: joinHostPort(host, port)
  } cases[] = {
      {"127.0.0.1:6000", true, "127.0.0.1", "6000", "127.0.0.1:6000"},
      {"redis.local:6379", true, "redis.local", "6379", "redis.local:6379"},
      {"[::1]:8500", true, "::1", "8500", "[::1]:8500"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {":6000", true, "", "6000", ":6000"},
      {"host:", true, "host", "", "host:"},
      {"::1:80", true, "::1", "80", "[::1]:80"},  // unbracketed v6: the last colon splits
      {"host", false, "", "", ""},
      {"[::1]", false, "", "", ""},  // brackets with no port after them
      {"[::1]80", false, "", "", ""},
      {"[::1", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    // Preset so that an empty half, as in ":6000" or "host:", must really be assigned and not just
    // left alone.
    std::string host = "x", port = "x";
    EXPECT_EQ(splitHostPort(c.address, host, port), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
    // A host with a colon in it gets brackets, so "::1:80" comes back as "[::1]:80".
    EXPECT_EQ(joinHostPort(host, port), c.joined) << c.address;
  }
}

// Leading zeros are fine, but 65536 must be refused: cut to 16 bits it would pass as port 0.
TEST(HostPort, PortIsDecimalDigitsUpTo65535) {
  struct Case {
    std::string text;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"0", true, 0},      {"80", true, 80},    {"65535", true, 65535}, {"065535", true, 65535},
      {"65536", false, 0}, {"99999", false, 0}, {"", false, 0},         {"+80", false, 0},
      {"-1", false, 0},    {"8 0", false, 0},   {"80a", false, 0},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so a success that forgot to store the port would show.
    uint16_t port = 7;
    EXPECT_EQ(parsePort(c.text, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(FileRead, NamesTheFailedStepAndItsErrno) {
  std::string content = "kept";
  FileReadFailure failure = readFile("/nonexistent-dir/file", content);
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure.step, "open");
  EXPECT_EQ(failure.err, ENOENT);
  EXPECT_EQ(content, "kept");

  failure = readFile("/proc/self", content);  // a folder opens but cannot be read
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure.step, "read");
  EXPECT_EQ(failure.err, EISDIR);

  content.clear();
  // Files under /proc report a size of zero, so this passes only if the reader goes on to the end
  // of the data whatever the size says.
  EXPECT_FALSE(readFile("/proc/self/cmdline", content));
  EXPECT_NE(content.find("host_port_test"), std::string::npos);
}

}  // namespace
}  // namespace base
