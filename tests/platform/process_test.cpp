/*
 * Runs small shell scripts as child processes and judges them by exit status: a script tests its
 * own arguments, environment or descriptors and exits 0 when they are as expected. The last test
 * checks the filtered copy of this process's environment.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace qz::platform {
namespace {

using Args = std::vector<std::string>;

// With -c, the argument after the script becomes $0, so the "sh" placed there makes the extra
// arguments start at $1.
int sh(const std::string& script, const Args& extra = {}, const Args& environment = {"PATH=/usr/bin:/bin"}) {
    Args arguments = {"-c", script, "sh"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run_process("/bin/sh", "sh", arguments, environment);
}

TEST(RunProcessTest, ReturnsTheExitStatus) {
    EXPECT_EQ(sh("exit 0"), 0);
    EXPECT_EQ(sh("exit 3"), 3);
    EXPECT_EQ(sh("exit 255"), 255);
}

TEST(RunProcessTest, ArgumentsArriveAsTheyAreWithoutAShell) {
    const Args odd = {"a b", "\"quoted\"", "$HOME", "*", "semi;colon", "back\\slash", ""};
    // The script first checks the count, 7 here, so the empty last argument cannot vanish
    // unnoticed. It then adds one comparison per argument, such as [ "$1" = 'a b' ], single-quoted
    // so that the shell expands nothing.
    std::string script = "[ $# -eq " + std::to_string(odd.size()) + " ]";
    for (std::size_t i = 0; i < odd.size(); ++i) {
        std::string quoted = "'";
        for (const char c : odd[i]) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        script += " && [ \"$" + std::to_string(i + 1) + "\" = " + quoted + "' ]";
    }
    EXPECT_EQ(sh(script, odd), 0) << script;
}

TEST(RunProcessTest, TheChildGetsExactlyTheGivenEnvironment) {
    ::setenv("QZ_PROCESS_TEST_OUTER", "1", 1);
    // The second value shows that only the first = ends a name. ${...+set} expands even for a
    // variable set to nothing, so it reveals any leak from the parent.
    EXPECT_EQ(sh(R"([ "$ONE" = 1 ] && [ "$TWO" = "2=2" ] && [ -z "${QZ_PROCESS_TEST_OUTER+set}" ])", {},
                 {"ONE=1", "TWO=2=2"}),
              0);
    ::unsetenv("QZ_PROCESS_TEST_OUTER");
}

TEST(RunProcessTest, StandardInputIsEmptyAndNoOtherDescriptorIsInherited) {
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    // read fails at once on end of input, and ! turns that into success.
    EXPECT_EQ(sh("! read -r line"), 0);
    EXPECT_EQ(sh("[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]"), 0);
    // A control: descriptor 2 is visible by the same path, so the absence found above means
    // something.
    EXPECT_EQ(sh("[ -e /proc/self/fd/2 ]"), 0);
    ::close(fd);
}

TEST(RunProcessTest, ProgramsThatCannotRunOrDieBySignalCountAsFailures) {
    EXPECT_EQ(run_process("sh", "sh", Args{"-c", "exit 0"}, {}), -1);  // relative: never looked up on PATH
    EXPECT_EQ(run_process("/nonexistent/program", "program", Args{}, {}), -1);
    // A child killed by a signal has no exit status, so it gives -1, outside the range 0 to 255.
    EXPECT_EQ(sh("kill -9 $$"), -1);
}

TEST(EnvironmentWithoutTest, DropsExactlyTheNamedVariables) {
    ::setenv("QZ_DROP", "secret", 1);
    ::setenv("QZ_DROP_NOT", "kept", 1);
    ::setenv("QZ_DROPPED_TOO", "x", 1);
    // The views in names point into these strings, which must outlive the call. QZ_DROP_NOT begins
    // with a listed name, so matching by prefix would wrongly drop it.
    const std::vector<std::string> names_storage = {"QZ_DROP", "QZ_DROPPED_TOO"};
    const std::vector<std::string_view> names(names_storage.begin(), names_storage.end());
    const std::vector<std::string> out = environment_without(names);
    const auto has = [&](const char* entry) { return std::find(out.begin(), out.end(), entry) != out.end(); };
    EXPECT_FALSE(has("QZ_DROP=secret"));
    EXPECT_FALSE(has("QZ_DROPPED_TOO=x"));
    EXPECT_TRUE(has("QZ_DROP_NOT=kept"));
    EXPECT_TRUE(has(("PATH=" + std::string(std::getenv("PATH"))).c_str()));
    ::unsetenv("QZ_DROP");
    ::unsetenv("QZ_DROP_NOT");
    ::unsetenv("QZ_DROPPED_TOO");
}

}  // namespace
}  // namespace qz::platform
