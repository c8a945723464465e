/*
 * Creates a throwaway key and certificate, runs a Python HTTPS server as a child process and
 * learns its port from the first line the child prints. The constructor throws when the
 * certificate, the spawn or the port line fails, so a finished object has had a child report a
 * usable port. Only then is CURL_CA_BUNDLE changed. That variable belongs to the whole process, so
 * objects whose lifetimes overlap must end in reverse order for the first value to come back.
 */
#include "tests/support/https_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace qz::test {

namespace {

// Limits each wait for output, not the whole start: a chunk without a newline begins a new wait.
constexpr int kStartTimeoutMs = 10000;

// Beside this source file (CMake compiles it by its absolute path).
std::string script_path() { return (std::filesystem::path(__FILE__).parent_path() / "https_test_server.py").string(); }

}  // namespace

LocalHttpsServer::LocalHttpsServer(std::filesystem::path served_root) {
    certificate_ = keys_.path() / "cert.pem";
    const std::filesystem::path key = keys_.path() / "key.pem";
    // `-nodes` leaves the key unencrypted, so no passphrase is asked for. Clients match the
    // subjectAltName IP entry when a URL names an address.
    const std::vector<std::string> request = {
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key.string(), "-out", certificate_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1"};
    const std::vector<std::string> quiet = {"PATH=/usr/bin:/bin"};
    if (platform::run_process("/usr/bin/openssl", "openssl", request, quiet) != 0) {
        throw std::runtime_error("openssl could not make a test certificate");
    }

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<std::string> args = {"python3", script_path(), served_root.string(), certificate_.string(),
                                     key.string()};
    std::vector<char*> argv;
    // These pointers lead into `args`, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next; while it stayed open, a child that died early would
    // never show as end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        pid_ = -1;
        throw std::runtime_error("python3 could not be started");
    }

    std::string line;
    pollfd reader{pipe_fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        if (::poll(&reader, 1, kStartTimeoutMs) <= 0) break;
        char buffer[64];
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    const int port = std::atoi(line.c_str());
    // `atoi` gives 0 for empty or non-numeric text, so a timeout or silent exit lands here. The
    // destructor won't run after a throw, so the child is reaped now.
    if (port <= 0 || port > 65535) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the test HTTPS server did not start");
    }
    port_ = static_cast<std::uint16_t>(port);

    // Stays empty when the variable was unset, which tells the destructor to unset it again.
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE")) saved_bundle_ = bundle;
    ::setenv("CURL_CA_BUNDLE", certificate_.c_str(), 1);
}

LocalHttpsServer::~LocalHttpsServer() {
    if (saved_bundle_) {
        ::setenv("CURL_CA_BUNDLE", saved_bundle_->c_str(), 1);
    } else {
        ::unsetenv("CURL_CA_BUNDLE");
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // A signal can interrupt the wait, so it is repeated until the child is reaped.
        while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
}

std::string LocalHttpsServer::url(std::string_view mode) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(mode) + "/";
}

}  // namespace qz::test
