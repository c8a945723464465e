/*
 * Pins how the server drives the curl program, in two layers. The first compares the argument
 * vector and the entity tag filter with literal values, and runs /bin/sh and the system curl
 * directly to check the child's environment and the exit status. The second makes whole downloads
 * from an HTTPS server on this machine, started once for the suite, while each test gets its own
 * output folder. A test there picks a server behaviour through the leading part of the URL path,
 * calls curl_download, and judges it by the returned bool and the bytes left on disk.
 */
#include "server/curl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/server/map_fixture.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using Args = std::vector<std::string>;

TEST(CurlArgumentsTest, ArgumentVectorWithoutQuotingAndWithTheUrlLast) {
    // Each value is one element of the vector, so the blanks in the URL and the path need no
    // quotes. -q has to come first, because curl skips its default config file only then. With no
    // time limit passed, 40 seconds applies; nullopt and an empty tag leave out --dump-header and
    // -H.
    EXPECT_EQ(curl_download_arguments("https://h/a b", "/tmp/out dir/f.part", 1234, std::nullopt, ""),
              (Args{"-q", "--fail", "--silent", "--show-error", "--proto", "=https", "--max-time", "40",
                    "--max-filesize", "1234", "--globoff", "--output", "/tmp/out dir/f.part", "--url",
                    "https://h/a b"}));
    // This tag has a quote between its outer quotes, so it is not a standard one and no -H pair
    // appears, while the rest of the command is built as usual.
    EXPECT_EQ(curl_download_arguments("https://h/l.json", "o", 2097152, std::filesystem::path("h.hdr"),
                                      R"(W/"x\"y")", std::chrono::seconds(3)),
              (Args{"-q", "--fail", "--silent", "--show-error", "--proto", "=https", "--max-time", "3",
                    "--max-filesize", "2097152", "--dump-header", "h.hdr", "--globoff", "--output", "o", "--url",
                    "https://h/l.json"}));
    // Index 9 is the value after --max-filesize. A limit of 0 goes out as 1, since curl takes 0 as
    // no limit at all.
    EXPECT_EQ(curl_download_arguments("https://h/l.json", "o", 0, std::nullopt, R"("abc")")[9], "1");
    const Args with_tag = curl_download_arguments("https://h/l.json", "o", 10, std::nullopt, R"(W/"abc-1")");
    // Without a header dump the tag's pair follows the size limit directly, at indexes 10 and 11.
    EXPECT_EQ(Args(with_tag.begin() + 10, with_tag.begin() + 12), (Args{"-H", R"(If-None-Match: W/"abc-1")"}));
}

TEST(CurlArgumentsTest, OnlyStandardEntityTagsAreSent) {
    // The longest accepted tag has 254 characters between its quotes, 256 in all; one more is
    // refused in the list below. An empty pair of quotes is a valid tag, unlike an empty string.
    for (const std::string& tag : Args{R"("")", R"("abc")", R"(W/"abc")", R"("a-b.c~!#$%&'()*+,/:;<=>?@[]^_`{|}")",
                                  "\"" + std::string(254, 'x') + "\""}) {
        EXPECT_TRUE(is_standard_entity_tag(tag)) << tag;
    }
    // Refused are missing or inner quotes, blanks, control characters including DEL, bytes beyond
    // ASCII and a lower-case w/. A CR LF matters most, as it would end the header line and begin
    // another.
    for (const std::string& tag : Args{"abc", R"("abc)", R"(abc")", R"("a"b")", "\"a b\"", "\"a\r\nX-Evil: 1\"",
                                  "\"a\nb\"", "\"a\tb\"", "w/\"abc\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"",
                                  "\"" + std::string(255, 'x') + "\""}) {
        EXPECT_FALSE(is_standard_entity_tag(tag)) << tag;
    }
}

TEST(CurlEnvironmentTest, TheLobbySecretNeverReachesCurl) {
    ::setenv("QUOREL_LOBBY_SECRET", "0123456789abcdef0123456789abcdef", 1);
    ::setenv("QUOREL_LOBBY_SECRET_NOT", "kept", 1);
    // ${NAME+set} expands to "set" even for an empty variable, so -z holds only if the name is
    // absent altogether. The longer name must survive, which shows that whole names are matched
    // and not prefixes.
    const Args check = {"-c", R"([ -z "${QUOREL_LOBBY_SECRET+set}" ] && [ "$QUOREL_LOBBY_SECRET_NOT" = kept ])"};
    EXPECT_EQ(platform::run_process("/bin/sh", "sh", check, curl_environment()), 0);
    // The control: the process's own environment does hold it.
    EXPECT_NE(platform::run_process("/bin/sh", "sh", check, platform::environment_without({})), 0);
    ::unsetenv("QUOREL_LOBBY_SECRET");
    ::unsetenv("QUOREL_LOBBY_SECRET_NOT");
}

TEST(CurlProgramTest, TheSystemCurlByAbsolutePath) {
    ASSERT_FALSE(curl_program().empty());
    EXPECT_TRUE(curl_program().is_absolute());
    // A file URL on /dev/null gives curl an exit status of 0 without any network.
    EXPECT_TRUE(run_curl(Args{"-q", "--silent", "--output", "/dev/null", "--url", "file:///dev/null"}));
    EXPECT_FALSE(run_curl(Args{"-q", "--no-such-option"}));
}

// The real curl against a local HTTPS server.
class CurlDownloadTest : public ::testing::Test {
protected:
    // The folder must exist before the server that is given its path. The 5000 bytes of big.bin
    // are the figure the size limit tests work around.
    static void SetUpTestSuite() {
        served_ = std::make_unique<test::TempDir>();
        served_->write("list.json", R"({"revision": 3})");
        served_->write("big.bin", std::string(5000, 'b'));
        served_->write("x[1-2]{a,b}.txt", "literal");
        server_ = std::make_unique<test::LocalHttpsServer>(served_->path());
    }
    static void TearDownTestSuite() {
        // Reverse order of the setup: the server ends before its folder is removed.
        server_.reset();
        served_.reset();
    }

    static std::string url(const char* mode, const char* file) { return server_->url(mode) + file; }
    std::filesystem::path out() const { return dir.path() / "out.part"; }
    std::string out_bytes() const { return test::file_bytes(out()); }

    // GoogleTest builds a new fixture object per test, so out.part does not exist when a test
    // begins.
    test::TempDir dir;
    static std::unique_ptr<test::TempDir> served_;
    static std::unique_ptr<test::LocalHttpsServer> server_;
};

std::unique_ptr<test::TempDir> CurlDownloadTest::served_;
std::unique_ptr<test::LocalHttpsServer> CurlDownloadTest::server_;

TEST_F(CurlDownloadTest, FetchesAFileAndDumpsTheHeaders) {
    const auto dump = dir.path() / "h.hdr";
    ASSERT_TRUE(curl_download(url("etag", "list.json"), out(), 100, dump, ""));
    EXPECT_EQ(out_bytes(), R"({"revision": 3})");
    const std::string headers = test::file_bytes(dump);
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(headers.rfind("HTTP/1.0 200", 0), 0u) << headers;
    EXPECT_NE(headers.find("ETag: \"v1-test\""), std::string::npos) << headers;
}

TEST_F(CurlDownloadTest, NotModifiedAnswerSucceedsWithoutAnOutputFile) {
    const auto dump = dir.path() / "h.hdr";
    // The tag equals the one the server sends in the test above, hence the 304. --fail makes curl
    // fail from status 400 up, so a 304 still counts as success.
    ASSERT_TRUE(curl_download(url("etag", "list.json"), out(), 100, dump, "\"v1-test\""));
    EXPECT_FALSE(std::filesystem::exists(out()));
    EXPECT_EQ(test::file_bytes(dump).rfind("HTTP/1.0 304", 0), 0u);
}

TEST_F(CurlDownloadTest, TheEntityTagIsSentAsItIs) {
    ASSERT_TRUE(curl_download(url("echo-etag", "x"), out(), 100, std::nullopt, R"(W/"a'b\c")"));
    EXPECT_EQ(out_bytes(), R"(W/"a'b\c")");
    // A tag that could smuggle a header line is not sent at all.
    ASSERT_TRUE(curl_download(url("echo-etag", "x"), out(), 100, std::nullopt, "\"a\"\r\nX-Injected: 1"));
    // The same file held the first tag a moment ago, so reading nothing here also shows that old
    // output does not outlast the next download.
    EXPECT_EQ(out_bytes(), "");
}

TEST_F(CurlDownloadTest, FailuresAreReportedAsFalse) {
    EXPECT_FALSE(curl_download(url("status/404", "list.json"), out(), 100, std::nullopt, ""));
    EXPECT_FALSE(curl_download(url("status/500", "list.json"), out(), 100, std::nullopt, ""));
    // Announced length over the limit: curl refuses before the body.
    EXPECT_FALSE(curl_download(url("files", "big.bin"), out(), 4999, std::nullopt, ""));
    // The limit is inclusive: 5000 bytes pass at 5000 and fail at 4999.
    EXPECT_TRUE(curl_download(url("files", "big.bin"), out(), 5000, std::nullopt, ""));
    // http is not allowed.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/list.json";
    EXPECT_FALSE(curl_download(plain, out(), 100, std::nullopt, ""));
}

TEST_F(CurlDownloadTest, ABodyWithoutLengthIsBoundedByTheSizeCheck) {
    // With no announced length there is nothing to refuse up front, so the limit has to hold
    // against the bytes that really arrive.
    EXPECT_TRUE(curl_download(url("nolength", "big.bin"), out(), 5000, std::nullopt, ""));
    EXPECT_FALSE(curl_download(url("nolength", "big.bin"), out(), 4999, std::nullopt, ""));
}

TEST_F(CurlDownloadTest, ARedirectIsNotFollowed) {
    // curl ends with 0 for a 302 it does not follow; what it wrote is the
    // redirect's own body, which the callers' checks then refuse.
    ASSERT_TRUE(curl_download(url("redirect", "list.json"), out(), 100, std::nullopt, ""));
    EXPECT_EQ(out_bytes(), "moved");
}

TEST_F(CurlDownloadTest, AStallEndsAtTheTimeLimit) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(curl_download(url("stall", "big.bin"), out(), 5000, std::nullopt, "", std::chrono::seconds(1)));
    // Well above the 1 second asked for, to allow for a slow machine, yet below the default of 40,
    // so a limit that got lost on the way would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(CurlDownloadTest, TheUrlIsNeitherAnOptionNorAGlob) {
    // After --url, "--version" is a (bad) URL, not the option that would end with 0.
    EXPECT_FALSE(curl_download("--version", out(), 100, std::nullopt, ""));
    // Without --globoff curl would expand this name into four URLs, x1a.txt, x1b.txt, x2a.txt and
    // x2b.txt, and not ask for the file itself.
    ASSERT_TRUE(curl_download(url("files", "x[1-2]{a,b}.txt"), out(), 100, std::nullopt, ""));
    EXPECT_EQ(out_bytes(), "literal");
}

}  // namespace
}  // namespace qz::server
