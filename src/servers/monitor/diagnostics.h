// The monitor's diagnostics pages: process figures plus figures the service
// supplies, as JSON (/debug/vars), Prometheus text (/metrics) and the small
// pages under /debug/pprof/.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace monitor {

struct Figure {
  std::string name;  // written as given in JSON; made a valid metric name in /metrics
  double value = 0;
  std::string help;  // optional one-line description for /metrics
};
using FigureSource = std::function<std::vector<Figure>()>;

// Installs the source of the service's own figures (call and connection
// meters); replaces an earlier one, an empty function removes it. The source
// is called on the monitor's thread for every page that shows figures.
void SetFigureSource(FigureSource source);

// {"cmdline":[...],"memstats":{...},"figures":{...}}
std::string renderVars();
// Prometheus text exposition format 0.0.4.
std::string renderMetrics();
std::string renderPprofIndex();  // HTML
std::string renderThreads();     // text, one thread per line
std::string renderHeap();        // text
std::string renderCmdline();     // the arguments separated by NUL bytes

// "[a-zA-Z_:][a-zA-Z0-9_:]*", other characters replaced by '_'.
std::string metricName(const std::string& name);

}  // namespace monitor
