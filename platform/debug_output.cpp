#include "platform/debug_output.h"

#include <syslog.h>

#include <mutex>
#include <string>
#include <utility>

namespace qz::platform {
namespace {

void syslog_sink(std::string_view line) {
    // syslog adds its own line end: drop ours so the journal shows one line.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    syslog(LOG_DEBUG, "%.*s", static_cast<int>(line.size()), line.data());
}

std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

DebugSink& current_sink() {
    static DebugSink sink = syslog_sink;
    return sink;
}

}  // namespace

void debug_output(std::string_view line) {
    DebugSink sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = current_sink();
    }
    sink(line);
}

DebugSink set_debug_sink(DebugSink sink) {
    std::lock_guard lock(sink_mutex());
    DebugSink previous = std::move(current_sink());
    current_sink() = sink ? std::move(sink) : DebugSink(syslog_sink);
    return previous;
}

}  // namespace qz::platform
