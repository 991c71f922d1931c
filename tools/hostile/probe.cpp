#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "frames.h"
#include "modes.h"
#include "rpc/protocol/message.h"

namespace hostile {
namespace {

struct Tally {
  std::mutex mutex;
  std::vector<double> latencies;  // of answered calls, ms
  std::map<std::string, long> failures;
  long calls = 0;
};

// One SayHello on `fd` (dialled first when -1). Empty on success, else the
// kind of failure; the socket is closed after any failure.
std::string callOnce(const ProbeOptions& o, int& fd, uint64_t seq) {
  auto fail = [&fd](std::string why) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return why;
  };
  if (fd < 0) fd = dial(o.address, 1000);
  if (fd < 0) return "dial";
  if (!sendAll(fd, sayHelloFrame(seq, o.name))) return fail("send");
  ReadResult r = readOneFrame(fd, o.timeoutMs);
  if (r.outcome != Outcome::Reply) return fail(outcomeName(r.outcome));
  const auto& m = r.message;
  if (m.seq() != seq) return fail("wrong-seq");
  if (m.status() != rpc::protocol::MessageStatus::Normal)
    return fail("error-reply:" + std::string(m.metadataValue(rpc::protocol::kErrorKey)));
  if (m.payload().find("Hello from notification:" + o.name) == std::string_view::npos)
    return fail("bad-reply");
  return {};
}

void probeLoop(const ProbeOptions& o, double rate, Tally& tally) {
  int fd = -1;
  std::vector<double> latencies;
  std::map<std::string, long> failures;
  long calls = 0;
  const double start = nowMs();
  const double end = start + o.seconds * 1000;
  const double gap = 1000.0 / rate;
  for (uint64_t seq = 1;; ++seq) {
    double due = start + static_cast<double>(seq - 1) * gap;
    if (due >= end) break;
    double wait = due - nowMs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    double t0 = nowMs();
    std::string why = callOnce(o, fd, seq);
    ++calls;
    if (why.empty()) {
      latencies.push_back(nowMs() - t0);
    } else {
      ++failures[why];
    }
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(tally.mutex);
  tally.calls += calls;
  tally.latencies.insert(tally.latencies.end(), latencies.begin(), latencies.end());
  for (auto& [why, n] : failures) tally.failures[why] += n;
}

}  // namespace

int runProbe(const ProbeOptions& o) {
  Tally tally;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.connections; ++i)
    threads.emplace_back(probeLoop, std::cref(o), o.rate / o.connections, std::ref(tally));
  for (auto& t : threads) t.join();
  long ok = static_cast<long>(tally.latencies.size());
  double p50 = percentile(tally.latencies, 50);
  double p99 = percentile(tally.latencies, 99);
  double max = tally.latencies.empty() ? 0 : tally.latencies.back();
  printLine(fmt::format("{}: calls={} ok={} failed={} p50_ms={:.2f} p99_ms={:.2f} max_ms={:.2f}",
                        o.label, tally.calls, ok, tally.calls - ok, p50, p99, max));
  for (auto& [why, n] : tally.failures)
    printLine(fmt::format("{}: failure {} x{}", o.label, why, n));
  return 0;
}

}  // namespace hostile
