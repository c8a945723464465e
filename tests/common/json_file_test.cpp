/*
 * Runs read_json_file on files and folders in a temporary directory and checks its two kinds of
 * failure. Malformed content must raise nlohmann's parse_error, while a path that cannot be read
 * as a file must raise a filesystem_error, whose fields expect_cannot_open inspects. Callers can
 * thus tell bad content from a bad path by exception type.
 */
#include "common/json_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace qz {
namespace {

TEST(ReadJsonFileTest, EmptyObjectWithLineBreak) {
    test::TempDir dir;
    EXPECT_EQ(read_json_file(dir.write("a.json", "{}\n")), nlohmann::json::object());
}

TEST(ReadJsonFileTest, ReadsNestedDocumentAndKeepsCarriageReturnsAsWhitespace) {
    test::TempDir dir;
    const auto value = read_json_file(dir.write("a.json", "{\r\n \"a\": [1, 2.5, \"x\"],\r\n \"b\": null\r\n}\r\n"));
    EXPECT_EQ(value["a"][1].get<double>(), 2.5);
    EXPECT_TRUE(value["b"].is_null());
}

struct BadDocument {
    const char* name;
    const char* text;
};

class ReadJsonFileRefusal : public ::testing::TestWithParam<BadDocument> {};

TEST_P(ReadJsonFileRefusal, RaisesTheLibraryParseError) {
    test::TempDir dir;
    // The Empty case still creates a file, of zero bytes, so it must fail in parsing and not in
    // opening.
    const auto path = dir.write("bad.json", GetParam().text);
    EXPECT_THROW(read_json_file(path), nlohmann::json::parse_error);
}

// GoogleTest builds the test names from these strings, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadJsonFileRefusal,
    ::testing::Values(BadDocument{"TwoValues", "{} {}"}, BadDocument{"LineComment", "// c\n{}"},
                      BadDocument{"BlockComment", "{/* c */}"}, BadDocument{"Empty", ""},
                      BadDocument{"TrailingGarbage", "[1]x"}, BadDocument{"Truncated", "{\"a\": "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadJsonFileTest, RefusesNestingDeeperThanTheLimit) {
    test::TempDir dir;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(read_json_file(dir.write("deep.json", deep)), nlohmann::json::parse_error);
    // dump() without an indent writes no whitespace, so 256 opening and 256 closing brackets must
    // come back unchanged.
    const std::string at_limit = std::string(256, '[') + std::string(256, ']');
    EXPECT_EQ(read_json_file(dir.write("limit.json", at_limit)).dump(), at_limit);
}

void expect_cannot_open(const std::filesystem::path& path) {
    try {
        read_json_file(path);
        // FAIL() returns from the function, which therefore has to be void.
        FAIL() << "no exception for " << path;
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), path);
        // The code is the generic stream error, not an errno value, so a missing file and a folder
        // look the same here.
        EXPECT_EQ(error.code(), std::make_error_code(std::io_errc::stream));
        EXPECT_NE(std::string(error.what()).find("Cannot open JSON file"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
    }
}

TEST(ReadJsonFileTest, MissingFileNamesThePath) {
    test::TempDir dir;
    expect_cannot_open(dir.path() / "missing.json");
}

TEST(ReadJsonFileTest, FolderFailsLikeAMissingFile) {
    test::TempDir dir;
    // Linux lets a directory be opened for reading and fails at the read, so checking the open
    // alone may not catch this.
    std::filesystem::create_directories(dir.path() / "folder.json");
    expect_cannot_open(dir.path() / "folder.json");
}

}  // namespace
}  // namespace qz
