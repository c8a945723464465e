// Real files in temporary folders: the history, the scene-flag outbox and the
// flag list, their exact lines and every failure path.
#include "server/duel_record_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/hex_id.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps a CR visible to the tests. A file that cannot be opened reads as an empty
// string, so a caller that needs the file to exist must check for that.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline drops the LF and adds no empty entry after a final one. A missing last LF therefore does
// not show here, and tests that care look at the raw text.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

net::Bytes16 counting_id() {
    net::Bytes16 id{};
    // Byte i becomes i in both hex digits, from 00 up to ff for i = 15, so a byte out of place is
    // visible in the text.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
    return id;
}

net::Bytes16 filled_id(std::uint8_t value) {
    net::Bytes16 id{};
    id.fill(value);
    return id;
}

// The two seats differ in nearly every value, so swapped seats would change the expected JSON.
net::DuelState finished_round() {
    net::DuelState state;
    state.score = {3, 2};
    net::DuelResult& r = state.last_result;
    r.round = 5;
    r.winner = 1;
    r.damage = {15000, 4250};
    // The -1 is written as an unsigned 32-bit number and appears in the JSON as 4294967295.
    r.reaction = {42, -1};
    r.duration = 1234;
    r.reason = net::DuelEndReason::Elimination;
    // The flags are, in order, first shot fired, first shot hit and counter-strafe. The JSON turns
    // this round: one array per key, with seat 0 before seat 1.
    r.shots[0] = net::ShotStats{true, true, false, {1, 2, 0}};
    r.shots[1] = net::ShotStats{true, false, true, {0, 1, 3}};
    r.mapGeneration = 2;
    return state;
}

TEST(HexId, WritesByteZeroFirstHighNibbleFirst) {
    EXPECT_EQ(hex_id(counting_id()), "00112233445566778899aabbccddeeff");
    // Both digits of each counting_id byte are equal and cannot tell the digit order; 0xAB can, as
    // it must give "ab" and not "ba".
    std::string expected;
    for (int i = 0; i < 16; ++i) expected += "ab";
    EXPECT_EQ(hex_id(filled_id(0xAB)), expected);
    EXPECT_EQ(hex_id(net::Bytes16{}), std::string(32, '0'));
}

TEST(UnixSeconds, FollowsTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t now = unix_seconds();
    EXPECT_GE(now, before);
    // The second may turn over between the two readings, so one more is accepted.
    EXPECT_LE(now, before + 1);
    // The two readings would also agree on a machine whose clock was never set; this floor catches
    // that.
    EXPECT_GT(now, 1'600'000'000);
}

TEST(DuelHistoryJson, WritesTheSixteenKeysInSortedCompactForm) {
    const std::string text =
        record_text(duel_history_json(counting_id(), "atrium", "mid-1", finished_round()));
    // nlohmann::json keeps object keys sorted, so the order here comes from the key names and not
    // from the order of insertion. A new key lands in its alphabetical place and changes this
    // text.
    EXPECT_EQ(text,
              "{\"counterStrafe\":[false,true],\"damageHundredths\":[15000,4250],\"durationTicks\":1234,"
              "\"firstShotFired\":[true,true],\"firstShotHit\":[true,false],\"hitsByZone\":[[1,2,0],[0,1,3]],"
              "\"map\":\"atrium\",\"mapGeneration\":2,\"outcome\":\"elimination\","
              "\"reactionTicks\":[42,4294967295],\"reason\":\"elimination\","
              "\"room\":\"00112233445566778899aabbccddeeff\",\"round\":5,\"score\":[3,2],\"setup\":\"mid-1\","
              "\"winner\":1}");
}

TEST(DuelHistoryJson, ReasonAndOutcomeCarryTheSameTextForEveryReason) {
    const std::vector<std::pair<net::DuelEndReason, std::string>> cases = {
        {net::DuelEndReason::Timeout, "timeout"},
        {net::DuelEndReason::Elimination, "elimination"},
        {net::DuelEndReason::Skipped, "skipped"},
        {net::DuelEndReason::Abandoned, "abandoned"},
    };
    for (const auto& [reason, text] : cases) {
        // A fresh state per pass leaves the reason as the only thing that varies.
        net::DuelState state;
        state.last_result.reason = reason;
        const nlohmann::json json = duel_history_json(net::Bytes16{}, "bonsai", "a", state);
        EXPECT_EQ(json["reason"], text);
        EXPECT_EQ(json["outcome"], text);
    }
}

TEST(DuelHistoryJson, NonAsciiIsKeptAndBrokenUtf8NeverThrows) {
    // The bytes c3 a9 are a valid two-byte character and pass unchanged. Neither ff nor fe can
    // occur in UTF-8, so each becomes its own replacement character, ef bf bd. The library's
    // default dump would throw on them, so record_text must not use that strict mode.
    const std::string text = record_text(duel_history_json(net::Bytes16{}, "caf\xc3\xa9", "\xff\xfe", net::DuelState{}));
    EXPECT_NE(text.find("\"map\":\"caf\xc3\xa9\""), std::string::npos);
    EXPECT_NE(text.find("\"setup\":\"\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
}

class DuelRecordFilesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::ostringstream errors;
};

TEST_F(DuelRecordFilesTest, HistoryAppendsOneLfLinePerRoundToOneKeptOpenFile) {
    DuelHistory history;
    history.path = dir.path() / "duel-history.jsonl";
    net::DuelState state = finished_round();
    append_duel_history(history, counting_id(), "atrium", "mid-1", state, errors);
    // Only the path was set, so the first append is what opens the file.
    EXPECT_TRUE(history.file.is_open());
    state.last_result.round = 6;
    append_duel_history(history, counting_id(), "atrium", "mid-2", state, errors);

    // The history still holds the file open here, so both lines are readable only if each append
    // has been flushed.
    const std::string text = read_file(history.path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::vector<std::string> lines = read_lines(history.path);
    ASSERT_EQ(lines.size(), 2u);
    // The state has moved on to round 6, so the first line is compared with a newly built round 5.
    EXPECT_EQ(lines[0], record_text(duel_history_json(counting_id(), "atrium", "mid-1", finished_round())));
    EXPECT_EQ(nlohmann::json::parse(lines[1])["round"], 6);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(history.lost, 0u);
}

TEST_F(DuelRecordFilesTest, HistoryAppendsToAnExistingFileWithoutTouchingItsLines) {
    DuelHistory history;
    // The earlier line ends in LF, which is what lets the new record start on a line of its own.
    history.path = dir.write("duel-history.jsonl", "{\"earlier\":1}\n");
    append_duel_history(history, counting_id(), "atrium", "s", finished_round(), errors);
    const std::vector<std::string> lines = read_lines(history.path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"earlier\":1}");
}

// One case per way the history can fail: the file cannot be opened, or it
// opens and every write fails (a full device).
TEST_F(DuelRecordFilesTest, FirstFailureReportsOnceAndTurnsTheHistoryOff) {
    // /dev/full is a Linux device that opens normally and fails writes with "no space left". With
    // a buffered stream that shows only once the data is flushed, so a successful open proves
    // nothing.
    const std::vector<fs::path> failing = {dir.path() / "missing-folder" / "duel-history.jsonl", "/dev/full"};
    for (const fs::path& path : failing) {
        SCOPED_TRACE(path.string());
        std::ostringstream err;
        DuelHistory history;
        history.path = path;
        append_duel_history(history, counting_id(), "atrium", "s", finished_round(), err);
        EXPECT_TRUE(history.failed);
        EXPECT_EQ(err.str(), "Could not append duel-history.jsonl\n");
        for (int round = 0; round < 3; ++round) {
            append_duel_history(history, counting_id(), "atrium", "s", finished_round(), err);
        }
        EXPECT_EQ(err.str(), "Could not append duel-history.jsonl\n");
        // The record that met the failure counts too: 1 + 3 later ones = 4. The later calls add to
        // the count but print nothing more.
        EXPECT_EQ(history.lost, 4u);
    }
    // The history does not create a missing parent folder, unlike the flag outbox.
    EXPECT_FALSE(fs::exists(dir.path() / "missing-folder"));
}

TEST_F(DuelRecordFilesTest, FlagIdJoinsRoomGenerationRoundAndSeat) {
    net::DuelFlag flag;
    flag.seat = 0;
    flag.round = 7;
    flag.map_generation = 2;
    EXPECT_EQ(duel_flag_id(counting_id(), flag), "00112233445566778899aabbccddeeff-2-7-0");
    flag.seat = 1;
    // Above 2147483647, the largest signed 32-bit value, so the round must be printed as unsigned
    // to come out right.
    flag.round = 4'000'000'000u;
    flag.map_generation = 0;
    EXPECT_EQ(duel_flag_id(counting_id(), flag), "00112233445566778899aabbccddeeff-0-4000000000-1");
}

TEST_F(DuelRecordFilesTest, FlagJsonWritesTheTenKeysInSortedCompactForm) {
    // The fields are seat, reason, round, map generation, tick and scene. The id puts the
    // generation before the round, so 7 and 2 here turn into "-2-7-1".
    net::DuelFlag flag{1, net::DuelFlagReason::UnfairAngle, 7, 2, 9000, "long-a"};
    EXPECT_EQ(record_text(duel_flag_json(counting_id(), "bonsai", flag, 1'700'000'000)),
              "{\"id\":\"00112233445566778899aabbccddeeff-2-7-1\",\"map\":\"bonsai\",\"mapGeneration\":2,"
              "\"reason\":\"unfairAngle\",\"room\":\"00112233445566778899aabbccddeeff\",\"round\":7,"
              "\"scene\":\"long-a\",\"seat\":1,\"tick\":9000,\"time\":1700000000}");
}

TEST_F(DuelRecordFilesTest, QueuedFlagWritesTheOutboxFileAndOneListLine) {
    DuelFlagFiles files{dir.path() / "duel-flag-outbox", dir.path() / "duel-flags.jsonl"};
    net::DuelFlag flag{0, net::DuelFlagReason::StuckSpawn, 7, 2, 500, "short-b"};
    // queue_duel_flag takes the time itself, so the test can only enclose it between two readings.
    const std::int64_t before = unix_seconds();
    ASSERT_TRUE(queue_duel_flag(files, counting_id(), "atrium", flag, errors));
    const std::int64_t after = unix_seconds();

    const fs::path outbox_file = files.outbox / "00112233445566778899aabbccddeeff-2-7-0.json";
    const std::string text = read_file(outbox_file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The first LF is also the last byte, so the file holds exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_GE(json["time"].get<std::int64_t>(), before);
    EXPECT_LE(json["time"].get<std::int64_t>(), after);
    // Rebuilding the record with the time read back from the file allows an exact comparison of
    // the whole text.
    EXPECT_EQ(text, record_text(duel_flag_json(counting_id(), "atrium", flag, json["time"].get<std::int64_t>())) + "\n");
    EXPECT_EQ(read_file(files.list), text);
    // A .tmp file left behind would mean that the record was not fully moved to its .json name.
    EXPECT_FALSE(fs::exists(files.outbox / "00112233445566778899aabbccddeeff-2-7-0.tmp"));
    EXPECT_EQ(errors.str(), "");
}

TEST_F(DuelRecordFilesTest, SecondFlagOfTheSameSeatReplacesTheFileAndAddsALine) {
    // Neither "out" nor "nested" exists yet, so queueing has to create the whole chain of folders.
    DuelFlagFiles files{dir.path() / "out" / "nested", dir.path() / "duel-flags.jsonl"};
    net::DuelFlag first{1, net::DuelFlagReason::StuckSpawn, 3, 1, 100, "a"};
    // Room, generation 1, round 3 and seat 1 match the first flag, and reason and tick are not
    // part of the id. Both flags thus share one file name, and the later one wins in the outbox
    // while the list keeps both.
    net::DuelFlag second{1, net::DuelFlagReason::Other, 3, 1, 200, "a"};
    ASSERT_TRUE(queue_duel_flag(files, filled_id(0xAB), "bonsai", first, errors));
    ASSERT_TRUE(queue_duel_flag(files, filled_id(0xAB), "bonsai", second, errors));

    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(files.outbox)) entries.push_back(entry.path());
    ASSERT_EQ(entries.size(), 1u);
    const nlohmann::json json = nlohmann::json::parse(read_file(entries[0]));
    EXPECT_EQ(json["reason"], "other");
    EXPECT_EQ(json["tick"], 200);
    const std::vector<std::string> lines = read_lines(files.list);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["reason"], "stuckSpawn");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["reason"], "other");
}

TEST_F(DuelRecordFilesTest, OutboxThatIsAPlainFileRefusesTheFlagSilently) {
    DuelFlagFiles files{dir.write("duel-flag-outbox", "not a folder"), dir.path() / "duel-flags.jsonl"};
    EXPECT_FALSE(queue_duel_flag(files, counting_id(), "atrium", net::DuelFlag{}, errors));
    // A folder that cannot be made is told to the caller by the return value alone; a record that
    // cannot be put in place, as in the next test, also prints a message.
    EXPECT_EQ(errors.str(), "");
    EXPECT_FALSE(fs::exists(files.list));
}

TEST_F(DuelRecordFilesTest, JsonNameThatCannotBeReplacedRefusesTheFlagAndLeavesNoTmp) {
    DuelFlagFiles files{dir.path() / "duel-flag-outbox", dir.path() / "duel-flags.jsonl"};
    net::DuelFlag flag{0, net::DuelFlagReason::SeenAtSpawn, 1, 0, 5, "s"};
    const std::string id = duel_flag_id(counting_id(), flag);
    // A file cannot be renamed over a folder, and the inner folder keeps this one from being
    // empty, so a plain remove would not clear the way either.
    fs::create_directories(files.outbox / (id + ".json") / "inside");
    EXPECT_FALSE(queue_duel_flag(files, counting_id(), "atrium", flag, errors));
    EXPECT_EQ(errors.str(), "Could not queue Duel scene flag\n");
    EXPECT_FALSE(fs::exists(files.outbox / (id + ".tmp")));
    EXPECT_TRUE(fs::is_directory(files.outbox / (id + ".json")));
    // The list gets its line only after the outbox file is in place, so a refused flag leaves no
    // trace there.
    EXPECT_FALSE(fs::exists(files.list));
}

TEST_F(DuelRecordFilesTest, ListLineThatCannotBeAppendedIsReportedAndCountedButTheFlagStands) {
    DuelFlagFiles files{dir.path() / "duel-flag-outbox", dir.path() / "list-is-a-folder"};
    // A folder at the list's path makes opening it for append fail, while the outbox works
    // normally.
    fs::create_directories(files.list);
    net::DuelFlag flag{1, net::DuelFlagReason::Other, 2, 0, 5, "s"};
    // The outbox file alone decides the result. A caller must not take true to mean that the list
    // has the line as well; lost_list_lines keeps count of those.
    EXPECT_TRUE(queue_duel_flag(files, counting_id(), "atrium", flag, errors));
    EXPECT_EQ(errors.str(), "Could not append duel-flags.jsonl\n");
    EXPECT_EQ(files.lost_list_lines, 1u);
    EXPECT_TRUE(fs::exists(files.outbox / (duel_flag_id(counting_id(), flag) + ".json")));
}

}  // namespace
}  // namespace qz::server
