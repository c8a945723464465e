/*
 * Runs an external program through posix_spawn and waits for its exit status, and builds filtered
 * copies of the environment. run_process has SpawnSetup fill the spawn attributes and file
 * actions, turns its strings into null-terminated pointer arrays, then blocks in waitpid. The
 * setup object and the strings must stay alive until the spawn call returns.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qz::platform {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        // Each result is kept separately, because only an object whose init succeeded may be
        // destroyed.
        attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attributes_ok_) posix_spawnattr_destroy(&attributes_);
        if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool prepare() {
        if (!attributes_ok_ || !actions_ok_) return false;
        sigset_t none;
        sigemptyset(&none);
        // The caller's thread may block signals (pool threads often do), and
        // a server may ignore SIGPIPE; neither should reach the child.
        sigset_t defaults;
        sigemptyset(&defaults);
        // A caught signal returns to its default across exec by itself, but an ignored one stays
        // ignored unless it is listed here.
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signal);
        // The mask and default set take effect only through the two flags. File actions run in the
        // order added: /dev/null becomes descriptor 0, then everything from 3 up is closed.
        return posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               // Sockets and record files opened without close-on-exec must not
               // stay open in a child that may outlive the server.
               posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    bool attributes_ok_ = false;
    bool actions_ok_ = false;
};

// The result points into `strings` and `first` without copying, so both must outlive it unchanged.
// The two extra slots hold `first` and the closing null: a name and two arguments give four
// entries.
std::vector<char*> pointers(std::span<const std::string> strings, const std::string* first) {
    std::vector<char*> out;
    out.reserve(strings.size() + 2);
    if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

int run_process(const std::filesystem::path& program, std::string_view argv0,
                std::span<const std::string> arguments, std::span<const std::string> environment) {
    if (!program.is_absolute()) return -1;
    SpawnSetup setup;
    if (!setup.prepare()) return -1;
    const std::string path = program.string();
    const std::string name(argv0);
    std::vector<char*> argv = pointers(arguments, &name);
    std::vector<char*> envp = pointers(environment, nullptr);
    pid_t child = 0;
    // posix_spawn, not posix_spawnp: the program is never looked up on PATH.
    if (posix_spawn(&child, path.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    // A signal handler can interrupt the wait; returning then would leave the child running and
    // unreaped.
    while (waitpid(child, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> environment_without(std::span<const std::string_view> names) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Whole names are compared: listing PATH drops "PATH=/bin" but keeps "PATHS=x". An entry
        // without '=' counts as all name.
        const std::string_view name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const std::string_view listed : names) dropped = dropped || name == listed;
        if (!dropped) out.emplace_back(text);
    }
    return out;
}

}  // namespace qz::platform
