/*
 * Installs a sink that stores lines under a lock and puts the previous sink back on destruction,
 * so nested captures must end in reverse order.
 */
#include "tests/support/debug_capture.h"

#include <string_view>

namespace qz::test {

DebugCapture::DebugCapture() {
    previous_ = platform::set_debug_sink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

DebugCapture::~DebugCapture() { platform::set_debug_sink(previous_); }

std::vector<std::string> DebugCapture::lines() const {
    // Copies under the lock, as another thread may be writing a line.
    std::lock_guard lock(mutex_);
    return lines_;
}

void DebugCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace qz::test
