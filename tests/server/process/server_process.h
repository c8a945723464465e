#pragma once
// The real quorel_server, started by a test as a child process in a
// temporary working folder: standard input is a pipe the test writes console
// lines into, standard output and standard error are collected.
//
// The folder holds a copy of the executable (so a settings file can lie
// beside it without touching the build folder) and links to the repository's
// data/ and assets-local/. The child's environment is the test's own less
// every QUOREL_* variable and SERVER_PORT, plus what the test adds.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qz::test {

// The working folder of one server run: an executable copy, data/ and
// assets-local/.
class ServerFolder {
public:
    ServerFolder();
    const std::filesystem::path& path() const { return temp_.path(); }
    std::filesystem::path executable() const { return temp_.path() / "bin" / "quorel_server"; }
    // Writes the settings file beside the executable copy.
    void write_settings(std::string_view json) const;
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
        return temp_.write(relative, bytes);
    }

private:
    TempDir temp_;
};

class ServerProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the executable of the folder with the arguments; `environment`
    // holds "NAME=value" entries added to the child's environment.
    ServerProcess(const ServerFolder& folder, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {});
    // Kills the child if it still runs, and reaps it.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's standard input.
    void write_input(std::string_view text);
    // Closes the child's standard input (end of input).
    void close_input();
    void send_signal(int signal_number);

    // Reads standard output until a complete line starting with `prefix`
    // has arrived (looking only at lines after the last one looked at), and
    // returns it without its LF; nothing after the time-out or when the
    // output ended.
    std::optional<std::string> wait_for_line(std::string_view prefix,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The port of the line "<prefix><port>".
    std::uint16_t wait_for_port(std::string_view prefix);

    // Waits for the child to end, collecting the rest of its output; the exit
    // code, or -1 when it ended by a signal or did not end in time (it is
    // then killed).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads whatever the pipes offer within the wait; false once both ended.
    bool pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string out_;
    std::string err_;
    std::size_t searched_ = 0;  // offset in out_ of the first line not yet matched
    std::optional<int> exit_code_;
};

// Runs the executable of the folder to its end (standard input from an
// empty pipe) and returns {exit code, standard output, standard error}.
struct ProcessResult {
    int code = -1;
    std::string out;
    std::string err;
};
ProcessResult run_server(const ServerFolder& folder, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {});

}  // namespace qz::test
