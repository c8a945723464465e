#pragma once
// The process-wide diagnostic logger.

#include <string_view>

namespace qz {

// Returns "debug", "info", "warning" or "error" for levels 0 to 3 and
// "unknown" for any other value.
std::string_view log_level_name(int level);

// Writes "[" + level name + "] " + text + "\n" as one line to the debug
// output channel, under one process-wide mutex so lines never interleave.
// Never writes to standard output, standard error or a file.
void log_message(int level, std::string_view text);

}  // namespace qz
