#pragma once
// The process's debug output channel: the only place diagnostic log lines go.
// By default a line goes to syslog at debug priority, through a channel that
// never waits for the log daemon (platform/syslog_channel.h); tests replace
// the sink to capture lines. Safe to call from any thread.

#include <functional>
#include <string_view>

namespace qz::platform {

using DebugSink = std::function<void(std::string_view line)>;

// Writes one complete line (including its trailing line feed) to the sink.
void debug_output(std::string_view line);

// Replaces the sink; an empty function restores the syslog sink. Returns the
// sink that was installed before, so a test can put it back.
DebugSink set_debug_sink(DebugSink sink);

}  // namespace qz::platform
