// The monitor's diagnostics pages: process figures plus figures the service
// supplies, as JSON (/debug/vars), Prometheus text (/metrics) and the small
// pages under /debug/pprof/.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace monitor {

struct Figure {
  std::string name;  // written as given in JSON; made a valid metric name in /metrics
  double value = 0;
  std::string help;  // optional one-line description for /metrics
};
using FigureSource = std::function<std::vector<Figure>()>;

// The pages below read `figures` (the service's own figures, such as its
// call and connection meters; empty: none) and then every figure of `job`
// on the monitor's thread, once per page.
// {"cmdline":[...],"memstats":{...},"figures":{...}}
std::string renderVars(const FigureSource& figures, const metrics::Registry& job);
// Prometheus text exposition format 0.0.4.
std::string renderMetrics(const FigureSource& figures, const metrics::Registry& job);
std::string renderPprofIndex();  // HTML
std::string renderThreads();     // text, one thread per line
std::string renderHeap();        // text
std::string renderCmdline();     // the arguments separated by NUL bytes

// "[a-zA-Z_:][a-zA-Z0-9_:]*", other characters replaced by '_'.
std::string metricName(const std::string& name);

}  // namespace monitor
