/*
 * Renders process, service and job figures into finished strings, taking a fresh reading on each
 * call and keeping nothing between calls. Process figures pass through one table of gauges, which
 * feeds the JSON, the Prometheus text and the heap page, so a row added there can reach all three.
 * The service's figures come from a callback and the job's from a registry that is only read here.
 */
#include "servers/monitor/diagnostics.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "metrics/registry.h"
#include "servers/monitor/process_stats.h"

namespace monitor {
namespace {

std::vector<Figure> serviceFigures(const FigureSource& source) {
  // Calling an empty std::function throws std::bad_function_call, so a missing source is turned
  // into an empty list here and the pages need no check of their own.
  return source ? source() : std::vector<Figure>{};
}

// One process figure under both its names: varsKey is used by renderVars and renderHeap, metric
// and help by renderMetrics. The pointers are to string literals, so copies of a Gauge need no
// owner for them.
struct Gauge {
  const char* varsKey;
  const char* metric;
  const char* help;
  double value;
};

// The order of the rows is the order in the JSON object and on the heap page. renderHeap picks its
// rows by the "_bytes" ending of varsKey, so renaming a key can add a row to that page or drop it.
std::vector<Gauge> processGauges(const ProcessStats& s) {
  return {
      {"resident_bytes", "process_resident_memory_bytes", "Resident memory size in bytes.",
       double(s.residentBytes)},
      {"heap_inuse_bytes", "process_heap_inuse_bytes", "Heap bytes allocated and in use.",
       double(s.heapInuseBytes)},
      {"heap_total_bytes", "process_heap_bytes", "Heap bytes obtained from the system.",
       double(s.heapTotalBytes)},
      {"heap_free_bytes", "process_heap_free_bytes", "Heap bytes held but not in use.",
       double(s.heapFreeBytes)},
      {"mmap_bytes", "process_heap_mmap_bytes", "Heap bytes in directly mapped blocks.",
       double(s.mmapBytes)},
      {"threads", "process_threads", "Number of threads.", double(s.threads)},
      {"open_files", "process_open_fds", "Number of open file descriptors.", double(s.openFiles)},
      {"uptime_seconds", "process_uptime_seconds", "Seconds since the process started.",
       s.uptimeSeconds},
  };
}

// A gauge shown whatever its value, NaN included (its source says it is
// not known now).
void addGauge(metrics::Registry& r, const std::string& name, const std::string& help,
              double value) {
  r.family(name, help, metrics::Type::Gauge,
           [value](metrics::Samples& out) { out.add({}, value); });
}

}  // namespace

std::string metricName(const std::string& name) {
  // An empty name becomes "_", since a metric name needs at least one character.
  std::string out = name.empty() ? "_" : name;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) out[i] = '_';
  }
  return out;
}

std::string renderVars(const FigureSource& source, const metrics::Registry& job) {
  // Process figures and the service's share one shape: name, then number.
  nlohmann::ordered_json memstats = nlohmann::ordered_json::object();
  for (const Gauge& g : processGauges(readProcessStats())) {
    memstats[g.varsKey] = metrics::jsonNumber(g.value);
  }
  nlohmann::ordered_json figures = nlohmann::ordered_json::object();
  // Assignment by key means that a name given twice keeps its last value, and a job figure below
  // replaces a service figure of the same name.
  for (const Figure& f : serviceFigures(source)) figures[f.name] = metrics::jsonNumber(f.value);
  // The job's figures join the service's in the same object.
  // A local: a range over the items of the temporary would outlive it.
  const nlohmann::ordered_json members = job.json();
  for (const auto& [key, value] : members.items()) figures[key] = value;
  nlohmann::ordered_json vars = {{"cmdline", readCmdline()},
                                 {"memstats", std::move(memstats)},
                                 {"figures", std::move(figures)}};
  // Command-line arguments may hold any bytes. With the replace handler invalid UTF-8 becomes
  // U+FFFD, where the default strict handler would throw and the page would fail.
  return vars.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string renderMetrics(const FigureSource& source, const metrics::Registry& job) {
  // One registry for one reading: the names of the service's figures are
  // known only when its source is read. The job's own follow.
  metrics::Registry r;
  for (const Gauge& g : processGauges(readProcessStats())) addGauge(r, g.metric, g.help, g.value);
  // Only the service's names go through metricName; the process names in the table are already
  // valid.
  for (const Figure& f : serviceFigures(source)) addGauge(r, metricName(f.name), f.help, f.value);
  return r.prometheus() + job.prometheus();
}

std::string renderPprofIndex() {
  // A single reading supplies both counts in the table below.
  ProcessStats s = readProcessStats();
  std::string out =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "<table>\n<thead><td>Count</td><td>Profile</td></thead>\n";
  // The links are relative, so they lead to the right pages only when this one is requested with
  // its trailing slash, as /debug/pprof/.
  out += fmt::format("<tr><td>{}</td><td><a href=\"threads\">threads</a></td></tr>\n", s.threads);
  // For the heap row the Count column holds bytes in use, not a number of blocks.
  out += fmt::format("<tr><td>{}</td><td><a href=\"heap\">heap</a></td></tr>\n", s.heapInuseBytes);
  out += "<tr><td></td><td><a href=\"cmdline\">cmdline</a></td></tr>\n";
  out += "<tr><td></td><td><a href=\"profile?seconds=30\">profile</a></td></tr>\n";
  out += "<tr><td></td><td><a href=\"symbol\">symbol</a></td></tr>\n";
  out += "<tr><td></td><td><a href=\"trace\">trace</a></td></tr>\n</table>\n";
  out +=
      "<p>threads: name and state of every thread<br>\n"
      "heap: allocator statistics<br>\n"
      "cmdline: the command line, arguments separated by NUL bytes<br>\n"
      "profile: CPU profile over ?seconds=N (default 30), gperftools format, for "
      "google-pprof<br>\n"
      "symbol: symbol look-up for profile readers (POST the addresses)<br>\n"
      "trace: not offered; says what to use instead<br>\n"
      "See also <a href=\"/status\">/status</a>, <a href=\"/debug/vars\">/debug/vars</a> and "
      "<a href=\"/metrics\">/metrics</a>.</p>\n</body>\n</html>\n";
  return out;
}

std::string renderThreads() {
  std::vector<ThreadInfo> threads = readThreads();
  // The count is taken from the same list as the lines, so the two agree even while threads come
  // and go.
  std::string out = fmt::format("threads: {}\n", threads.size());
  for (const ThreadInfo& t : threads) out += fmt::format("{} {} {}\n", t.tid, t.state, t.name);
  return out;
}

std::string renderHeap() {
  std::string out;
  for (const Gauge& g : processGauges(readProcessStats())) {
    std::string_view key = g.varsKey;
    // Keeps rows such as heap_free_bytes and mmap_bytes, and leaves out threads, open_files and
    // uptime_seconds.
    if (key.ends_with("_bytes"))
      out += fmt::format("{} {}\n", key, metrics::prometheusNumber(g.value));
  }
  return out;
}

std::string renderCmdline() {
  std::string out;
  for (const std::string& arg : readCmdline()) {
    // The NUL goes between arguments, not after the last one.
    if (!out.empty()) out += '\0';
    out += arg;
  }
  return out;
}

}  // namespace monitor
