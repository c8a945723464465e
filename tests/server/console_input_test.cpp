// Console lines from a real pipe, real files and a pseudo-terminal.
#include "server/console_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using Lines = std::vector<std::string>;

// Borrows the text's bytes without copying, so the span must not outlive the text.
std::span<const std::uint8_t> view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds bytes straight to the line rules, past the descriptor; input keeps an unfinished line for
// the next call.
Lines accept_all(ConsoleInput& input, std::string_view bytes) {
    Lines lines;
    input.accept(view(bytes), lines);
    return lines;
}

TEST(ConsoleLines, LineRules) {
    const std::string line64(64, 'x');
    const std::string line65(65, 'y');
    // Line ends are LF or CR LF, and empty lines yield nothing. Backspace removes the last
    // character and does nothing at the start: stpo less two is st, then op makes stop. 64
    // characters fit, the 65th drops the whole line, and erasing does not bring it back. The last
    // pair gives its length because a plain literal would stop at the zero byte.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"status\n", {"status"}},
        {"stop\r\n", {"stop"}},
        {"stop \n", {"stop "}},
        {" help\n", {" help"}},
        {"\n\n\r\n", {}},
        {"stpo\b\bop\n", {"stop"}},
        {"\b\bhelp\n", {"help"}},
        {"Status\n", {"Status"}},
        {line64 + "\n", {line64}},
        {line65 + "\nhelp\n", {"help"}},
        {line65 + "\b\b\b\n", {}},
        {"a\nb\nc", {"a", "b"}},
        {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
    };
    for (const auto& [bytes, lines] : cases) {
        // No open descriptor is needed, since these tests do not call poll.
        ConsoleInput input(-1);
        EXPECT_EQ(accept_all(input, bytes), lines);
    }
}

TEST(ConsoleLines, ALineTypedAcrossPollsIsReturnedOnceWithItsEnd) {
    ConsoleInput input(-1);
    EXPECT_EQ(accept_all(input, "sta"), Lines{});
    EXPECT_EQ(accept_all(input, "tus"), Lines{});
    EXPECT_EQ(accept_all(input, "\n"), Lines{"status"});
    EXPECT_EQ(accept_all(input, "\n"), Lines{});
}

TEST(ConsoleLines, AnOverlongLineStaysDroppedUntilItsEnd) {
    ConsoleInput input(-1);
    // 60 + 10 = 70 characters pass the limit of 64 in the second call. Ten backspaces do not undo
    // that, and the text after them is dropped with the rest until the newline.
    EXPECT_EQ(accept_all(input, std::string(60, 'a')), Lines{});
    EXPECT_EQ(accept_all(input, std::string(10, 'a')), Lines{});
    EXPECT_EQ(accept_all(input, "\b\b\b\b\b\b\b\b\b\bshort"), Lines{});
    EXPECT_EQ(accept_all(input, "\nstop\n"), Lines{"stop"});
}

// Owns both ends of a pipe. The writer can be closed early to signal end of input; write_end then
// becomes -1 so that the destructor does not close the same number a second time.
class Pipe {
public:
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        close_writer();
    }
    // The return type has to be void, since ASSERT_EQ returns without a value on failure.
    void write(std::string_view bytes) const { ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void close_writer() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    int read_end = -1;
    int write_end = -1;
};

TEST(ConsoleInputPipe, ReturnsWhatIsThereAndNeverBlocks) {
    Pipe pipe;
    ConsoleInput input(pipe.read_end);
    EXPECT_EQ(input.poll(), Lines{});  // nothing written yet: no wait
    pipe.write("sta");
    EXPECT_EQ(input.poll(), Lines{});
    pipe.write("tus\r\nhelp\nstop");
    EXPECT_EQ(input.poll(), (Lines{"status", "help"}));
    pipe.write("\n");
    EXPECT_EQ(input.poll(), Lines{"stop"});
    EXPECT_FALSE(input.closed());
}

TEST(ConsoleInputPipe, ReadsAtMost256BytesAPoll) {
    Pipe pipe;
    ConsoleInput input(pipe.read_end);
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += "help\n";  // 500 bytes
    pipe.write(bytes);
    // 51 lines take 255 bytes and the 256th is the h of the next; the other 244 bytes are elp and
    // its newline, then 48 lines of 5.
    EXPECT_EQ(input.poll().size(), 51u);  // 256 bytes: 51 whole lines and a piece
    EXPECT_EQ(input.poll().size(), 49u);  // the rest: the piece's end and 48 lines
    EXPECT_EQ(input.poll().size(), 0u);
}

TEST(ConsoleInputPipe, AClosedWriterClosesTheInputWithoutProcessingThatPoll) {
    Pipe pipe;
    ConsoleInput input(pipe.read_end);
    pipe.write("stop\n");
    pipe.close_writer();
    // The bytes left in the pipe come first; end of input shows only at the following read, so
    // closed turns true one poll later.
    EXPECT_EQ(input.poll(), Lines{"stop"});
    EXPECT_FALSE(input.closed());
    EXPECT_EQ(input.poll(), Lines{});
    EXPECT_TRUE(input.closed());
    EXPECT_EQ(input.poll(), Lines{});
}

TEST(ConsoleInputFile, ReadsTheFileInPiecesThenCloses) {
    test::TempDir dir;
    const auto path = dir.write("commands.txt", "status\nhelp\nstop");
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ConsoleInput input(descriptor);
    // All 16 bytes fit into one poll.
    EXPECT_EQ(input.poll(), (Lines{"status", "help"}));
    EXPECT_EQ(input.poll(), Lines{});  // end of file: "stop" never got its line end
    EXPECT_TRUE(input.closed());
    ::close(descriptor);
}

TEST(ConsoleInputFile, AnEmptyFileClosesInTheFirstPoll) {
    test::TempDir dir;
    const auto path = dir.write("empty.txt", "");
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ConsoleInput input(descriptor);
    EXPECT_EQ(input.poll(), Lines{});
    EXPECT_TRUE(input.closed());
    ::close(descriptor);
}

TEST(ConsoleInputOther, DevNullFoldersAndBadDescriptorsClose) {
    test::TempDir dir;
    const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The null device reads as end of file at once, a folder cannot be read as bytes, and 9999
    // relies on no open descriptor having that number.
    for (int descriptor : {null_device, folder, 9999}) {
        ConsoleInput input(descriptor);
        EXPECT_EQ(input.poll(), Lines{});
        EXPECT_TRUE(input.closed()) << descriptor;
    }
    ::close(null_device);
    ::close(folder);
}

// A pseudo-terminal in its usual line mode: the line discipline hands over a
// line once Enter is pressed.
TEST(ConsoleInputTerminal, ReadsTypedLinesFromAPseudoTerminal) {
    // grantpt and unlockpt have to come before the terminal side is opened. O_NOCTTY keeps either
    // side from becoming the test's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_TRUE(::isatty(terminal));

    ConsoleInput input(terminal);
    EXPECT_EQ(input.poll(), Lines{});
    ASSERT_EQ(::write(master, "sta", 3), 3);
    EXPECT_EQ(input.poll(), Lines{});  // no Enter yet: nothing to read
    // Enter sends a carriage return, which the line discipline turns into the newline that
    // completes the line.
    ASSERT_EQ(::write(master, "tus\r", 4), 4);
    Lines lines;
    // Delivery may lag behind the write, so this polls up to 500 times with 2 ms between, about
    // one second, before the comparison fails.
    for (int attempt = 0; attempt < 500 && lines.empty(); ++attempt) {
        lines = input.poll();
        if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(lines, Lines{"status"});
    EXPECT_FALSE(input.closed());
    ::close(terminal);
    ::close(master);
}

}  // namespace
}  // namespace qz::server
