/*
 * Runs download_map_asset against a local HTTPS server and checks what is left in the content
 * folder. A test puts bytes on the server under the commit folder, picks the server's behaviour by
 * the mode in the URL, then compares the target file and looks for leftovers beside it. Transfer
 * and check failures must raise one fixed error text and keep the old file, while folder and
 * rename failures raise the filesystem's own error. The server is shared by the whole suite; the
 * content folder is new for each test.
 */
#include "server/content_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/content_manifest_data.h"
#include "server/map_content.h"
#include "tests/server/map_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using nlohmann::json;

constexpr const char* kCommit = "00112233445566778899aabbccddeeff00112233";

TEST(ContentSourceTest, TheBuiltinSourceIsTheBuildConstantPinnedToTheManifestCommit) {
    const ContentSource source = builtin_content_source();
    EXPECT_EQ(source.base_url, content_download_base());
    EXPECT_TRUE(source.base_url.starts_with("https://")) << source.base_url;
    EXPECT_TRUE(source.base_url.ends_with("/")) << source.base_url;
    EXPECT_EQ(source.commit, manifest_commit());
    EXPECT_EQ(source.time_limit, std::chrono::seconds(40));
    // The URL is base, commit, slash, path, so the base has to bring its own trailing slash.
    EXPECT_EQ(content_file_url({"https://h/base/", "abc", {}}, "m/m.glb"), "https://h/base/abc/m/m.glb");
}

// download_map_asset with the real curl against a local HTTPS server that
// serves <commit>/<path> below its folder.
class DownloadMapAssetTest : public ::testing::Test {
protected:
    static constexpr const char* kPath = "atrium/atrium.spawn-a.json";

    static void SetUpTestSuite() {
        // The server is started on this folder, so the folder is made first and, in
        // TearDownTestSuite, removed last.
        served_ = std::make_unique<test::TempDir>();
        server_ = std::make_unique<test::LocalHttpsServer>(served_->path());
    }
    static void TearDownTestSuite() {
        server_.reset();
        served_.reset();
    }

    // good_ and old_ are both spawn documents but with different numbers, so a comparison shows
    // which one is on disk. asset_ takes its size and digest from good_, so old_ does not pass the
    // check. The good file is written again each time since served_ outlives a test.
    void SetUp() override {
        good_ = test::spawn_document(1, 2, 3, 0.5).dump(2);
        old_ = test::spawn_document(7, 7, 7, 7).dump(2);
        serve(kPath, good_);
        asset_ = {kPath, good_.size(), test::sha256_hex(good_), std::nullopt};
    }

    static void serve(const std::string& path, const std::string& bytes) {
        served_->write(std::string(kCommit) + "/" + path, bytes);
    }
    // mode picks how the server answers; 5 seconds is the ceiling for a hung transfer.
    static ContentSource source(const char* mode) { return {server_->url(mode), kCommit, std::chrono::seconds(5)}; }

    std::filesystem::path target() const { return content.path() / kPath; }

    // Files in the target's folder other than the target itself.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        // The error code form gives an empty list when the folder does not exist.
        std::error_code missing;
        for (std::filesystem::directory_iterator it(target().parent_path(), missing), end; !missing && it != end;
             ++it) {
            if (it->path() != target()) out.push_back(it->path().filename().string());
        }
        return out;
    }

    // A failed download: the error text, the old content in place, no partial file.
    void expect_failure_keeps_old_content(const ContentSource& from) {
        // The old file has to be there first, since the point is that its bytes survive the
        // failure.
        content.write(kPath, old_);
        EXPECT_THROW_MESSAGE(download_map_asset(content.path(), asset_, from), std::runtime_error,
                             std::string("Could not download or verify ") + kPath);
        EXPECT_EQ(test::file_bytes(target()), old_);
        EXPECT_EQ(strays(), std::vector<std::string>{});
    }

    test::TempDir content;
    MapAsset asset_;
    std::string good_;
    std::string old_;
    static std::unique_ptr<test::TempDir> served_;
    static std::unique_ptr<test::LocalHttpsServer> server_;
};

// Pointers let the server start in SetUpTestSuite and not during static initialisation.
std::unique_ptr<test::TempDir> DownloadMapAssetTest::served_;
std::unique_ptr<test::LocalHttpsServer> DownloadMapAssetTest::server_;

TEST_F(DownloadMapAssetTest, AMissingFileIsFetchedIntoNewFolders) {
    // content is empty here, so the atrium folder must be made too.
    download_map_asset(content.path(), asset_, source("files"));
    EXPECT_EQ(test::file_bytes(target()), good_);
    EXPECT_NO_THROW(verify_map_asset(content.path(), asset_));
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(DownloadMapAssetTest, AWrongFileIsReplaced) {
    content.write(kPath, old_);
    download_map_asset(content.path(), asset_, source("files"));
    EXPECT_EQ(test::file_bytes(target()), good_);
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(DownloadMapAssetTest, AMatchingFileIsNotFetched) {
    content.write(kPath, good_);
    // The source answers every request with an error: a download would fail.
    EXPECT_NO_THROW(download_map_asset(content.path(), asset_, source("status/500")));
    EXPECT_EQ(test::file_bytes(target()), good_);
}

TEST_F(DownloadMapAssetTest, AFileMatchingOnlyItsWindowsCheckoutPairIsReplacedByTheMainVersion) {
    const std::string crlf = "{\r\n}\r\n";
    content.write(kPath, crlf);
    // verify_map_asset accepts either pair, but the download compares with the main size and
    // digest alone and so fetches the file.
    asset_.windows_checkout = AssetChecksum{crlf.size(), test::sha256_hex(crlf)};
    EXPECT_NO_THROW(verify_map_asset(content.path(), asset_));
    download_map_asset(content.path(), asset_, source("files"));
    EXPECT_EQ(test::file_bytes(target()), good_);
}

TEST_F(DownloadMapAssetTest, AWrongDigestLeavesTheOldContent) {
    std::string other = good_;
    // One byte changes and the length stays, so only the digest can tell the difference.
    other[other.size() / 2] = other[other.size() / 2] == 'x' ? 'y' : 'x';
    // serve puts the commit folder in front, which makes this the path requested once /wrong is
    // appended to the commit.
    serve("wrong/" + std::string(kPath), other);
    ContentSource wrong = source("files");
    wrong.commit += "/wrong";  // the URL's commit part leads to the other bytes
    expect_failure_keeps_old_content(wrong);
}

TEST_F(DownloadMapAssetTest, AnOversizeBodyWithoutLengthLeavesTheOldContent) {
    // The body is 100000 bytes too long, and without a declared length this shows only while it
    // arrives.
    serve("long/" + std::string(kPath), good_ + std::string(100000, ' '));
    ContentSource longer = source("nolength");
    longer.commit += "/long";
    expect_failure_keeps_old_content(longer);
}

TEST_F(DownloadMapAssetTest, ARedirectLeavesTheOldContent) { expect_failure_keeps_old_content(source("redirect")); }

TEST_F(DownloadMapAssetTest, AnHttpErrorLeavesTheOldContent) { expect_failure_keeps_old_content(source("status/404")); }

TEST_F(DownloadMapAssetTest, AStallPastTheTimeLimitLeavesTheOldContent) {
    ContentSource stall = source("stall");
    // Shorter than the usual 5 seconds, to keep the wait for the failure to about one second.
    stall.time_limit = std::chrono::seconds(1);
    expect_failure_keeps_old_content(stall);
}

TEST_F(DownloadMapAssetTest, AFolderThatCannotBeMadeRaisesTheFilesystemError) {
    // A plain file named atrium blocks the folder of the same name.
    content.write("atrium", "a file where the folder should be");
    try {
        download_map_asset(content.path(), asset_, source("files"));
        // Reached only if the call returned without throwing.
        ADD_FAILURE() << "no error";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("create"), std::string::npos) << error.what();
    }
}

TEST_F(DownloadMapAssetTest, ARenameThatFailsRaisesTheFilesystemErrorAndRemovesThePartFile) {
    // A folder under the target's name cannot be replaced by a file.
    std::filesystem::create_directories(target() / "inside");
    try {
        download_map_asset(content.path(), asset_, source("files"));
        ADD_FAILURE() << "no error";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("rename"), std::string::npos) << error.what();
    }
    // The transfer itself succeeds in this case and the failure comes at the last step, after the
    // new bytes were on disk.
    EXPECT_EQ(strays(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_directory(target()));
}

TEST_F(DownloadMapAssetTest, AWholeMapDownloadsAndLoads) {
    test::TempDir made;
    const json member = test::write_map_content(made.path());
    // Paths relative to the made folder become paths below the commit folder, the form the
    // manifest entries use.
    for (const auto& file : std::filesystem::recursive_directory_iterator(made.path())) {
        if (file.is_regular_file()) {
            serve(std::filesystem::relative(file.path(), made.path()).generic_string(), test::file_bytes(file.path()));
        }
    }
    // The map is in this manifest, so the optional is filled and can be dereferenced.
    const MapAssets assets = *map_assets(test::manifest_of({{"atrium", member}}), "atrium");
    for (const MapAsset& asset : assets.terrain) download_map_asset(content.path(), asset, source("files"));
    for (const MapAsset& asset : assets.spawns) download_map_asset(content.path(), asset, source("files"));
    // Loading shows that the downloaded files also work together, beyond matching their single
    // digests.
    const qz::net::MovementMap map = load_map_content(content.path(), assets, true);
    EXPECT_GT(map.triangle_count(), 0u);
    EXPECT_EQ(map.spawns[1].position.x, test::kSpawn1[0]);
}

}  // namespace
}  // namespace qz::server
