#pragma once
// Running an external program to its end, without a shell.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::platform {

// Starts `program` (an absolute path; no search path is consulted) with
// argv = {argv0, arguments...} and exactly `environment` ("NAME=value"
// entries), waits for it to end and returns its exit status (0 to 255), or
// -1 when it could not be started or ended by a signal. Arguments are handed
// over as they are: nothing is quoted, split or expanded. The child reads
// standard input from /dev/null (console input belongs to the server),
// shares standard output and standard error, inherits no other file
// descriptor, and starts with no blocked signals and default handling of
// the usual termination signals. Safe to call from any thread.
int run_process(const std::filesystem::path& program, std::string_view argv0,
                std::span<const std::string> arguments, std::span<const std::string> environment);

// This process's environment less every variable whose name is listed.
std::vector<std::string> environment_without(std::span<const std::string_view> names);

}  // namespace qz::platform
