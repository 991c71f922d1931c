// The status page (/status): live charts of the job's figures, drawn by the
// page itself from /debug/vars, which it reads every second. It needs
// nothing from outside the monitor.
#pragma once

#include <string_view>

namespace monitor {

std::string_view statusPageHtml();

}  // namespace monitor
