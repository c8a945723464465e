/*
 * Runs the real server binary as a child process in a private folder and gives tests its input,
 * output and exit code over three pipes. Output is read only in pump, which the waits for a line
 * and for the exit call repeatedly; that gathers the text and keeps the child from stalling on a
 * full pipe. wait_exit reaps the child and records its exit code, which tells the destructor that
 * there is nothing left to kill. run_server combines these steps for a run without interaction.
 */
#include "tests/server/process/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace qz::test {
namespace {

namespace fs = std::filesystem;

void make_pipe(int ends[2]) {
    // With close-on-exec, the server keeps only the copies that dup2 puts on descriptors 0 to 2.
    // Otherwise it would inherit the write end of its own standard input and would not see end of
    // file after close_input.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close harmless and tells pump that this pipe has ended.
    fd = -1;
}

// Keeps settings in the caller's environment from changing a run. The "=" limits the second test
// to that exact name, so SERVER_PORTS=1 would pass through.
bool dropped_variable(std::string_view entry) {
    return entry.starts_with("QUOREL_") || entry.starts_with("SERVER_PORT=");
}

}  // namespace

ServerFolder::ServerFolder() {
    const fs::path source = QZ_SOURCE_DIR;
    fs::create_directories(path() / "bin");
    fs::copy_file(QZ_SERVER_BINARY, executable());
    fs::permissions(executable(), fs::perms::owner_all, fs::perm_options::add);
    // Copies rather than links: nothing a run writes can reach the repository.
    fs::copy(source / "data", path() / "data", fs::copy_options::recursive);
    fs::copy(source / "assets-local", path() / "assets-local", fs::copy_options::recursive);
}

void ServerFolder::write_settings(std::string_view json) const { temp_.write("bin/quorel-server.json", json); }

ServerProcess::ServerProcess(const ServerFolder& folder, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    const std::string program = folder.executable().string();
    const std::string working = folder.path().string();
    std::vector<std::string> argument_texts{program};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!dropped_variable(*entry)) environment_texts.emplace_back(*entry);
    }
    // Added after the filter, so QUOREL_ variables given by the test do reach the server.
    environment_texts.insert(environment_texts.end(), environment.begin(), environment.end());
    std::vector<char*> argv;
    // These pointers refer to the strings' own storage, so the text vectors must not change from
    // here until exec. Both arrays end in a null pointer, as execve requires.
    for (std::string& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The test ignores SIGPIPE (it writes to a child that may have
        // ended); the server gets the default disposition back.
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::chdir(working.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
}

ServerProcess::~ServerProcess() {
    // Covers a test that leaves early, for instance through a failed assertion. Once an exit code
    // is recorded the child has been reaped and its pid may belong to another process, so no
    // signal is sent then.
    if (!exit_code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    close_fd(input_);
    close_fd(output_);
    close_fd(errors_);
}

void ServerProcess::write_input(std::string_view text) {
    while (!text.empty()) {
        // A pipe may take only part of the text, so the loop drops what was written and goes on
        // with the rest.
        const ssize_t written = ::write(input_, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::runtime_error("write to the server's standard input failed");
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ServerProcess::close_input() { close_fd(input_); }

void ServerProcess::send_signal(int signal_number) {
    if (::kill(pid_, signal_number) != 0) throw std::runtime_error("kill failed");
}

// Waits once for output and takes at most 4096 bytes from each pipe. False means that both pipes
// have ended; a timeout or an interrupted poll still gives true, so callers need a deadline of
// their own. poll ignores entries with a negative descriptor, so one closed pipe does not disturb
// the other.
bool ServerProcess::pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    const int open_pipes = (output_ >= 0) + (errors_ >= 0);
    if (open_pipes == 0) return false;
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    int* descriptors[2] = {&output_, &errors_};
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up alone also leads to a read, because its result of 0 is what closes the pipe.
        if (*descriptors[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(*descriptors[i], buffer, sizeof buffer);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close_fd(*descriptors[i]);
        }
    }
    return true;
}

std::optional<std::string> ServerProcess::wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // searched_ marks the end of the last complete line examined, so a line is looked at once
        // across all calls, matching or not. A line still without its LF stays for a later pass.
        for (std::size_t lf; (lf = out_.find('\n', searched_)) != std::string::npos;) {
            const std::string line = out_.substr(searched_, lf - searched_);
            searched_ = lf + 1;
            if (line.starts_with(prefix)) return line;
        }
        const auto now = Clock::now();
        if (now >= end || output_ < 0) return std::nullopt;
        // The cast rounds down, so the extra millisecond avoids calls with no wait during the last
        // fraction before the deadline.
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1));
    }
}

std::uint16_t ServerProcess::wait_for_port(std::string_view prefix) {
    const std::optional<std::string> line = wait_for_line(prefix);
    if (!line) throw std::runtime_error("no line \"" + std::string(prefix) + "\"; output: " + out_ + err_);
    // stoul stops at the first character that is not a digit and throws if no number follows the
    // prefix.
    return static_cast<std::uint16_t>(std::stoul(line->substr(prefix.size())));
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return *exit_code_;
    const auto end = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (Clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exit_code_ = -1;
            return -1;
        }
        // Reading while waiting is necessary: a server blocked on a full pipe would not get as far
        // as exiting.
        pump(std::chrono::milliseconds(10));
    }
    // The rest of the output; a descendant could hold the pipes open, so
    // this too is bounded.
    const auto drained = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < drained && pump(std::chrono::milliseconds(100))) {
    }
    // An exit status of 3 gives 3, while death by a signal gives -1, the same value as a timeout.
    // A child that could not start the program reports 127.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_code_;
}

ProcessResult run_server(const ServerFolder& folder, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
    ServerProcess process(folder, arguments, environment);
    // The server sees end of file on its standard input from the start.
    process.close_input();
    ProcessResult result;
    result.code = process.wait_exit();
    result.out = process.out();
    result.err = process.err();
    return result;
}

}  // namespace qz::test
