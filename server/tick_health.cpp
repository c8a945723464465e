#include "server/tick_health.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace qz::server {

void TickHealth::record(std::int64_t tick_start, std::int64_t now, std::int64_t next_deadline) {
    ++ticks;
    if (now > next_deadline) ++late;
    const std::int64_t work = now - tick_start;
    workSum += work;
    workMax = std::max(workMax, work);
}

bool TickHealth::report_if_due(std::int64_t now, std::ostream& out) {
    if (now < nextReport) return false;
    const double average = ticks == 0 ? 0.0 : static_cast<double>(workSum) / 1e6 / static_cast<double>(ticks);
    // The line is composed first and written at once, so that no other
    // thread's line can land inside it; the stream keeps the format.
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << "Tick health: average " << average << " ms, max "
         << static_cast<double>(workMax) / 1e6 << " ms, late " << late << " of " << ticks << '\n';
    out << std::fixed << std::setprecision(3) << line.str() << std::flush;
    ticks = 0;
    late = 0;
    workSum = 0;
    workMax = 0;
    nextReport += kTickHealthIntervalNs;
    return true;
}

}  // namespace qz::server
