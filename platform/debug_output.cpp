/*
 * Passes each log line to a replaceable sink, at first a syslog channel on /dev/log. The sink and
 * its mutex are function-local statics, built on first use, so logging during static
 * initialization finds them ready.
 */
#include "platform/debug_output.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/syslog_channel.h"

namespace qz::platform {
namespace {

void syslog_sink(std::string_view line) {
    static SyslogChannel channel("/dev/log", program_invocation_short_name, [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    });
    channel.send(line);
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
        // The copy lets the sink run outside the lock, so a slow sink does not block
        // set_debug_sink and a sink may call it without deadlock.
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
