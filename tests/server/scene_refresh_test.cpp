/*
 * Tests how a map's list of duel scenes is refreshed over HTTPS, from the small parsers up to the
 * complete fetch. A fetch checks the URL, sends the stored ETag if its cache file is there too,
 * downloads, and reads status and tag from the header dump; a list with a higher revision and at
 * least one usable scene is then stored and returned. The fixture runs this with real curl against
 * a local server, with a fresh duels folder for each test. After failures the tests compare the
 * folder's whole contents, because the cache and its ETag must go on describing the same list.
 */
#include "server/scene_refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_file.h"
#include "server/content_manifest.h"
#include "server/curl.h"
#include "server/map_content.h"
#include "tests/server/map_fixture.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// The build passes in the root of the source tree; the committed scene list and the map content
// are read from below it.
const std::filesystem::path kSource = QZ_SOURCE_DIR;

HeaderDump dump_of(const std::string& text) {
    std::istringstream in(text);
    return parse_header_dump(in);
}

TEST(ParseHeaderDumpTest, OnlyTheLastResponseCounts) {
    struct Case {
        const char* text;
        int status;
        const char* etag;
    };
    // A new status line drops what came before it, so the 304 in the second row ends with no ETag
    // although the 200 had one. Header names match in any case and leading tabs and spaces go, but
    // a trailing space stays in the tag. "Http/1.1" is not taken for a status line, so that row
    // keeps status 0 while its ETag still counts.
    const Case cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nETag: \"abc\"\r\n\r\n", 200, "\"abc\""},
        {"HTTP/1.1 200 OK\r\nETag: \"old\"\r\nHTTP/1.1 304 Not Modified\r\n", 304, ""},
        {"HTTP/2 304\r\netag: W/\"x\"\r\n", 304, "W/\"x\""},
        {"HTTP/1.1 200 OK\r\neTaG:\t  \"tabs\" \r\n", 200, "\"tabs\" "},
        {"Http/1.1 404 Nope\r\nETag: \"a\"\r\n", 0, "\"a\""},
        // A status needs three characters after the first space, read as far as they are digits.
        {"HTTP/1.1 20\r\n", 0, ""},
        {"HTTP/1.1 2x0 Odd\r\n", 2, ""},
        {"HTTP/1.0 200 OK\nETag: \"lf-only\"\n", 200, "\"lf-only\""},
        // Lines shorter than 5 characters, and "etag:" with nothing after it, are skipped.
        {"HTTP/1.1 200 OK\r\nETag:\r\nETag\r\n", 200, ""},
        {"", 0, ""},
        {"\r\n\r\n\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        const HeaderDump dump = dump_of(c.text);
        EXPECT_EQ(dump.status, c.status) << c.text;
        EXPECT_EQ(dump.etag, c.etag) << c.text;
    }
}

TEST(ParseHeaderDumpTest, AnEtagOver256CharactersIsIgnored) {
    // 254 characters and two quotes make 256, the longest tag accepted. The extra x below makes it
    // 257, and that header is skipped as if absent: the earlier "a" stays.
    const std::string at_limit = "\"" + std::string(254, 'x') + "\"";
    EXPECT_EQ(dump_of("HTTP/1.1 200 OK\r\nETag: " + at_limit + "\r\n").etag, at_limit);
    EXPECT_EQ(dump_of("HTTP/1.1 200 OK\r\nETag: \"a\"\r\nETag: " + at_limit + "x\r\n").etag, "\"a\"");
}

TEST(ParseHeaderDumpTest, FilesAndFirstLines) {
    const test::TempDir dir;
    // A missing dump reads as status 0, like an empty one, and throws nothing.
    EXPECT_EQ(parse_header_dump(dir.path() / "missing.hdr").status, 0);
    const std::filesystem::path hdr = dir.write("a.hdr", "HTTP/1.1 200 OK\r\nETag: \"q\"\r\n");
    EXPECT_EQ(parse_header_dump(hdr).etag, "\"q\"");

    // The line ending is cut off, CR included, since the tag is sent back in a request header and
    // must match the server's exactly.
    EXPECT_EQ(read_first_line(dir.write("crlf.etag", "\"v1\"\r\n\r\nsecond\n")), "\"v1\"");
    EXPECT_EQ(read_first_line(dir.write("bare.etag", "\"v2\"")), "\"v2\"");
    EXPECT_EQ(read_first_line(dir.write("empty.etag", "")), "");
    EXPECT_EQ(read_first_line(dir.path() / "missing.etag"), "");
    // A folder can be named but not read as text; it counts as empty like a missing file.
    EXPECT_EQ(read_first_line(dir.path()), "");

    // The downloaded list has a name of its own beside the committed atrium.json, so a refresh
    // does not overwrite that file.
    EXPECT_EQ(scene_cache_path("data/duels", "atrium"), std::filesystem::path("data/duels/atrium.cache.json"));
    EXPECT_EQ(etag_path("data/duels", "atrium"), std::filesystem::path("data/duels/atrium.etag"));
}

TEST(SceneDirectoryUrlTest, HttpsWithAHostAndUrlCharactersOnly) {
    // Ports, bracketed IPv6 hosts and complete percent escapes are all allowed, as is a URL
    // without a path.
    for (const char* url : {"https://scenes.example.org", "https://scenes.example.org/duels",
                            "https://127.0.0.1:8443/lists/v2", "https://[::1]:9000/a", "https://h/a%20b/~x_y-z.1",
                            "https://h/a;b=c/@d:e/!$&'()*+,"}) {
        EXPECT_TRUE(is_scene_directory_url(url)) << url;
    }
    // The map's file name is appended to this URL, so a query or fragment would swallow it; both
    // are refused, as are user names and passwords. Other rows are near misses: half an escape
    // (%2), a port of six digits, an empty host label and a scheme in capitals.
    for (const char* url : {"", "https://", "https:///path", "http://h/a", "HTTPS://h/a", "file:///etc",
                            "https://user:pw@h/a", "https://h/a?x=1", "https://h/a#f", "https://h/a b",
                            "https://h/a\nb", "https://h/a\"b", "https://h/a%2", "https://h/a%zz", "https://h:/a",
                            "https://h:123456/a", "https://h:8x/a", "https://.h/a", "https://h..x/a", "https://h_x/a",
                            "https://[]/a", "https://h/a\\b", "https://h/a{b}", "https://-/a\x7f"}) {
        EXPECT_FALSE(is_scene_directory_url(url)) << url;
    }
}

TEST(DownloadedSceneRevisionTest, OnlyANumberWithoutSignOrFraction) {
    EXPECT_EQ(downloaded_scene_revision(json::parse(R"({"revision": 0})")), 0u);
    // The largest 64-bit unsigned value must come through exactly, without a detour through a
    // floating-point number.
    EXPECT_EQ(downloaded_scene_revision(json::parse(R"({"revision": 18446744073709551615})")),
              18446744073709551615ull);
    // 5.0 is refused as well: its value is whole, but JSON text with a fraction is parsed as a
    // floating-point number, and the type decides.
    for (const char* doc : {R"({"revision": -1})", R"({"revision": 2.5})", R"({"revision": 5.0})",
                            R"({"revision": "5"})", R"({"revision": null})", R"({"revision": true})"}) {
        try {
            downloaded_scene_revision(json::parse(doc));
            // Reached only if the call above did not throw.
            ADD_FAILURE() << doc;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid scene revision") << doc;
        }
    }
    // A missing key or a document that is no object raises the JSON library's own exceptions;
    // fetch_scene_list has to catch these too, as the tests further down show.
    EXPECT_THROW(downloaded_scene_revision(json::parse(R"({"setups": []})")), json::out_of_range);
    EXPECT_THROW(downloaded_scene_revision(json::parse(R"([1, 2])")), json::type_error);
}

// fetch_scene_list with the real curl against a local HTTPS server, for the
// sample map atrium.
class FetchSceneListTest : public ::testing::Test {
protected:
    // The map and the server are made once and shared by all tests of the suite. The folder must
    // exist before the server, which is given its path.
    static void SetUpTestSuite() {
        map_ = std::make_unique<net::MovementMap>(
            load_map_content(kSource / "assets-local/server-maps", *map_assets("atrium"), true));
        served_ = std::make_unique<test::TempDir>();
        server_ = std::make_unique<test::LocalHttpsServer>(served_->path());
    }
    static void TearDownTestSuite() {
        // Taken down in reverse, so that the server has stopped before its folder is deleted.
        server_.reset();
        served_.reset();
        map_.reset();
    }

    // The committed list of atrium with another revision.
    static std::string list_text(std::uint64_t revision) {
        // Only the revision changes, so the scenes stay valid for the map. The same revision gives
        // the same text each time, which lets tests compare the cache file with another call.
        json doc = read_json_file(kSource / "data/duels/atrium.json");
        doc["revision"] = revision;
        return doc.dump(1);
    }
    // A folder of its own for each case keeps lists apart on the shared server. Only the folder
    // goes into the scene URL; fetch_scene_list adds the file name.
    static void serve(const std::string& folder, const std::string& bytes) {
        served_->write(folder + "/atrium.json", bytes);
    }
    // The scene URL of `mode` (see the server's script) and a folder.
    static std::string url(const std::string& mode, const std::string& folder) { return server_->url(mode) + folder; }

    std::shared_ptr<const net::DuelSceneList> fetch(const std::string& scene_url, std::uint64_t current_revision,
                                                    const SceneDownloader& downloader = {}) {
        // An empty downloader selects the real curl. Error lines are copied into `errors`, because
        // the view handed to the callback need not outlive the call.
        return fetch_scene_list(scene_url, duels.path(), "atrium", *map_, rules_, current_revision, downloader,
                                [this](std::string_view line) { errors.emplace_back(line); });
    }

    std::filesystem::path cache() const { return scene_cache_path(duels.path(), "atrium"); }
    std::filesystem::path etag() const { return etag_path(duels.path(), "atrium"); }

    // Every file of the duels folder, by name.
    Lines files() const {
        Lines out;
        for (const auto& entry : std::filesystem::directory_iterator(duels.path())) {
            out.push_back(entry.path().filename().string());
        }
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A cache and ETag file of an earlier accepted list.
    void store_old(const std::string& tag) {
        // The text is no valid list on purpose: any rewrite of the cache shows at once. The tag
        // file ends in a line feed, just as fetch_scene_list writes it.
        duels.write("atrium.cache.json", "old list");
        duels.write("atrium.etag", tag + "\n");
    }
    void expect_old_kept(const std::string& tag) {
        EXPECT_EQ(test::file_bytes(cache()), "old list");
        EXPECT_EQ(test::file_bytes(etag()), tag + "\n");
        // Comparing the whole listing also catches a partial download or header dump left behind.
        EXPECT_EQ(files(), (Lines{"atrium.cache.json", "atrium.etag"}));
    }

    // Each test gets a new fixture object, and with it an empty duels folder and no errors.
    test::TempDir duels;
    Lines errors;
    const sim::MovementRules rules_ = sim::embedded_movement_rules();
    static std::unique_ptr<net::MovementMap> map_;
    static std::unique_ptr<test::TempDir> served_;
    static std::unique_ptr<test::LocalHttpsServer> server_;
};

std::unique_ptr<net::MovementMap> FetchSceneListTest::map_;
std::unique_ptr<test::TempDir> FetchSceneListTest::served_;
std::unique_ptr<test::LocalHttpsServer> FetchSceneListTest::server_;

TEST_F(FetchSceneListTest, WithoutAUrlNothingIsFetchedOrWritten) {
    EXPECT_EQ(fetch("", 0), nullptr);
    EXPECT_EQ(files(), Lines{});
    EXPECT_EQ(errors, Lines{});
}

TEST_F(FetchSceneListTest, ANewerListIsKeptWithItsEtagAndRevalidatedWith304) {
    serve("v5", list_text(5));
    const auto list = fetch(url("etag", "v5"), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->revision, 5u);
    // Every scene of the committed list has to pass the check against the map; a skipped one would
    // lower the count and add an error line.
    EXPECT_EQ(list->scenes.size(), read_json_file(kSource / "data/duels/atrium.json").at("setups").size());
    // The cache holds the downloaded bytes unchanged, not a rewritten form of the document.
    EXPECT_EQ(test::file_bytes(cache()), list_text(5));
    EXPECT_EQ(test::file_bytes(etag()), "\"v1-test\"\n");
    EXPECT_EQ(files(), (Lines{"atrium.cache.json", "atrium.etag"}));
    EXPECT_EQ(errors, Lines{});

    // The stored ETag goes out as If-None-Match; the server answers 304 only to it.
    EXPECT_EQ(fetch(url("etag", "v5"), 5), nullptr);
    EXPECT_EQ(test::file_bytes(cache()), list_text(5));
    EXPECT_EQ(files(), (Lines{"atrium.cache.json", "atrium.etag"}));
    EXPECT_EQ(errors, Lines{});
}

TEST_F(FetchSceneListTest, AnEtagWithoutItsCacheFileIsNotSent) {
    serve("v6", list_text(6));
    // This is the very tag the server knows. If it were sent, the answer would be 304 and there
    // would be neither a new list nor a cached one to use.
    duels.write("atrium.etag", "\"v1-test\"\n");
    const auto list = fetch(url("etag", "v6"), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->revision, 6u);
    EXPECT_EQ(test::file_bytes(cache()), list_text(6));
}

TEST_F(FetchSceneListTest, AnAnswerWithoutAnEtagRemovesTheStaleOne) {
    serve("v7", list_text(7));
    store_old("\"stale\"");
    // This server mode sends no ETag. The old tag must go, because it belongs to the list just
    // replaced; sent along next time, it could bring a 304 for content the cache does not hold.
    const auto list = fetch(url("files", "v7"), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(test::file_bytes(cache()), list_text(7));
    EXPECT_EQ(files(), Lines{"atrium.cache.json"});
}

TEST_F(FetchSceneListTest, ARevisionNotAboveTheCurrentOneChangesNothing) {
    serve("v5", list_text(5));
    store_old("\"old\"");
    // Revision 5 against a current 5: the new one has to be strictly higher. The server's tag is
    // not stored either, as it would then stand beside a cache file it does not describe.
    EXPECT_EQ(fetch(url("etag", "v5"), 5), nullptr);
    expect_old_kept("\"old\"");
    EXPECT_EQ(errors, Lines{});
}

TEST_F(FetchSceneListTest, BadRevisionsAndDocumentsAreReportedAndChangeNothing) {
    struct Case {
        std::string folder;
        std::string body;
        std::string text;
    };
    // Where a row has a readable revision it is 9, well above the current 1, so the rejection
    // cannot come from an old revision. The messages for "missing", "array" and "broken" are the
    // JSON library's, passed on after the common prefix. "other-map" is well formed but names
    // another map than the one asked for.
    const Case cases[] = {
        {"negative", R"({"map": "atrium", "revision": -1, "setups": []})", "Invalid scene revision"},
        {"fraction", R"({"map": "atrium", "revision": 2.5, "setups": []})", "Invalid scene revision"},
        {"text", R"({"map": "atrium", "revision": "9", "setups": []})", "Invalid scene revision"},
        {"missing", R"({"map": "atrium", "setups": []})", "key 'revision' not found"},
        {"array", R"([1, 2, 3])", "cannot use at() with array"},
        {"broken", R"({"map": "atrium", "revision": 9, "setups": [)", "parse error"},
        {"other-map", R"({"map": "bonsai", "revision": 9, "setups": []})", "Invalid duel setup file"},
    };
    // Stored once before the loop: each case must leave the files as they are, or the next one
    // fails too.
    store_old("\"old\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        errors.clear();
        serve(c.folder, c.body);
        EXPECT_EQ(fetch(url("files", c.folder), 1), nullptr);
        // ASSERT stops here when there is no line, as errors[0] is read next.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Duel scene refresh failed for atrium: ")) << errors[0];
        EXPECT_NE(errors[0].find(c.text), std::string::npos) << errors[0];
        expect_old_kept("\"old\"");
    }
}

TEST_F(FetchSceneListTest, AListWhoseEveryScenesFailsChangesNothing) {
    // The document itself is sound and newer, but neither scene can be used. A list without a
    // single usable scene must not replace the old one, and each scene gets its own line, with a
    // placeholder where the ID is absent.
    serve("bad-scenes", R"({"map": "atrium", "revision": 9, "setups": [{"id": "nowhere"}, {"timeLimit": 3}]})");
    store_old("\"old\"");
    EXPECT_EQ(fetch(url("etag", "bad-scenes"), 1), nullptr);
    expect_old_kept("\"old\"");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Skipped Duel scene atrium/nowhere: ")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Skipped Duel scene atrium/<missing ID>: ")) << errors[1];
}

TEST_F(FetchSceneListTest, FailedDownloadsLeaveTheOldListAndNoPartialFile) {
    serve("v8", list_text(8));
    // Spaces after the document are still valid JSON, so the size alone can be the reason for
    // refusing it. The list comes on top of the permitted maximum and puts the file over the
    // limit.
    serve("huge", list_text(8) + std::string(kSceneListMaxBytes, ' '));
    // The usual download with a limit of one second, so that the stalled answer ends quickly.
    const SceneDownloader quick = [](std::string_view u, const std::filesystem::path& output, std::uint64_t maximum,
                                     const std::optional<std::filesystem::path>& header_dump, std::string_view tag) {
        return curl_download(u, output, maximum, header_dump, tag, std::chrono::seconds(1));
    };
    struct Case {
        std::string name;
        std::string scene_url;
        std::string error;  // empty: curl's own line only
    };
    // Rows without a text are failures curl reports by itself, so the callback must stay silent.
    // When the server does not announce the length, the refusal comes with a line naming the
    // limit. A redirect is not followed; its status 302 counts as a failure.
    const Case cases[] = {
        {"http error", url("status/404", "v8"), ""},
        {"announced oversize", url("files", "huge"), ""},
        {"oversize without length", url("nolength", "huge"), "larger than 2097152 bytes"},
        {"redirect", url("redirect", "v8"), "HTTP status 302"},
        {"stall", url("stall", "v8"), ""},
    };
    store_old("\"old\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        EXPECT_EQ(fetch(c.scene_url, 1, quick), nullptr);
        expect_old_kept("\"old\"");
        if (c.error.empty()) {
            EXPECT_EQ(errors, Lines{});
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("Duel scene refresh failed for atrium: ")) << errors[0];
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        }
    }
}

TEST_F(FetchSceneListTest, AUrlThatIsNoSceneDirectoryIsRefusedBeforeCurl) {
    bool called = false;
    // Accepts any arguments and only records that it was called; false stands for a failed
    // download.
    const SceneDownloader spy = [&](auto&&...) {
        called = true;
        return false;
    };
    // The space makes the URL invalid. The check has to come before the downloader, so that such
    // text does not reach curl.
    EXPECT_EQ(fetch("https://127.0.0.1/a b", 1, spy), nullptr);
    EXPECT_FALSE(called);
    EXPECT_EQ(errors, (Lines{"Duel scene refresh failed for atrium: The scene URL must be an https URL with a host "
                             "and only URL characters"}));
}

TEST_F(FetchSceneListTest, AListThatCannotBeStoredIsStillUsed) {
    serve("v9", list_text(9));
    // A folder under the cache file's name cannot be replaced by a file.
    std::filesystem::create_directories(cache() / "inside");
    // Storing the list only serves later fetches, so a failure there is reported but the checked
    // list is still returned.
    const auto list = fetch(url("etag", "v9"), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->revision, 9u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Duel scene refresh failed for atrium: ")) << errors[0];
    // The cache is put in place by a rename, and that is the step the folder blocks.
    EXPECT_NE(errors[0].find("rename"), std::string::npos) << errors[0];
    // Neither a temporary file nor an ETag is left: a tag without its list would be of no use.
    EXPECT_EQ(files(), Lines{"atrium.cache.json"});
    EXPECT_TRUE(std::filesystem::is_directory(cache()));
}

TEST_F(FetchSceneListTest, ADuelsFolderThatCannotBeMadeIsReported) {
    // A plain file stands where a parent folder is needed, so the duels folder cannot be created.
    duels.write("blocked", "a file where the folder should be");
    // Called directly, because the fixture's fetch() always uses the duels folder that exists.
    const auto list = fetch_scene_list(url("files", "v9"), duels.path() / "blocked" / "duels", "atrium", *map_,
                                       rules_, 0, {}, [this](std::string_view line) { errors.emplace_back(line); });
    // Unlike a failed rename, this leaves no place to download into, so no list comes back.
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("create"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace qz::server
