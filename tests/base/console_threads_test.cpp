#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"

namespace rpc::console {
namespace {

// Several threads write long lines through the real standard-output sink into
// a pipe; every line must arrive whole.
TEST(ConsoleThreads, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);

  std::string received;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 6, kLines = 150;
  Writer w({.threshold = 2});
  std::string filler(3000, 'x');  // longer than one pipe write is guaranteed atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        w.write(Level::Error, SourceLocation::current(), formatGo("t%v i%v %v end", t, i, filler));
      }
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved);
  drain.join();
  ::close(fds[0]);

  std::regex shape(
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "console_threads_test.cpp:[0-9]+: ERROR: t([0-9]+) i([0-9]+) x{3000} end$");
  std::set<std::string> seen;
  std::istringstream in(received);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace rpc::console
