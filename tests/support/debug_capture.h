#pragma once
// Captures the lines written to the debug output channel while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace qz::test {

class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::DebugSink previous_;
};

}  // namespace qz::test
