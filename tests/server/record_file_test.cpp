// Real files: whole lines only, also when the file size limit cuts a write
// short part-way.
#include "server/record_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecordFile, AppendsLinesAndKeepsWhatWasThere) {
    test::TempDir dir;
    const auto path = dir.write("records.jsonl", "{\"a\":1}\n");
    RecordFile file;
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.append("{\"lost\":1}\n"));
    ASSERT_TRUE(file.open(path));
    EXPECT_TRUE(file.append("{\"b\":2}\n"));
    EXPECT_TRUE(file.append("{\"c\":3}\n{\"d\":4}\n"));
    // Each append reaches the system at once: a reader sees it before close.
    EXPECT_EQ(read_file(path), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n");
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.is_open());
}

TEST(RecordFile, OpenFailsInAMissingFolderAndCreatesMissingFiles) {
    test::TempDir dir;
    RecordFile file;
    EXPECT_FALSE(file.open(dir.path() / "missing" / "x.jsonl"));
    EXPECT_FALSE(file.is_open());
    ASSERT_TRUE(file.open(dir.path() / "new.jsonl"));
    EXPECT_TRUE(file.append("x\n"));
    RecordFile moved = std::move(file);
    EXPECT_FALSE(file.is_open());  // NOLINT(bugprone-use-after-move): the move empties it
    EXPECT_TRUE(moved.append("y\n"));
    EXPECT_EQ(read_file(dir.path() / "new.jsonl"), "x\ny\n");
}

// The file size limit makes the kernel write only part of a line and then
// refuse the rest (EFBIG): the piece that got in must be cut off again. Run in
// a child process so the limit touches nothing else.
TEST(RecordFile, AWriteCutShortLeavesNoHalfLine) {
    test::TempDir dir;
    const auto path = dir.write("records.jsonl", "0123456789\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = 30;
        limit.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        RecordFile file;
        if (!file.open(path)) ::_exit(11);
        if (!file.append("short\n")) ::_exit(12);                         // 17 bytes in all
        if (file.append("this line does not fit the limit\n")) ::_exit(13);  // would pass 30
        if (!file.append("fits\n")) ::_exit(14);                          // 22 bytes in all
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "0123456789\nshort\nfits\n");
}

}  // namespace
}  // namespace qz::server
