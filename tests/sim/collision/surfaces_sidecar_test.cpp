/*
 * Checks how run-length encoded surface tables are decoded and when a sidecar file is used,
 * ignored or refused. The first half calls decode_surface_runs on small tables whose tris count
 * and runs text are set independently. The second half writes a JSON file into a temporary
 * directory and reads it back against a collision description. An empty result means that the file
 * belongs to another model, while a malformed or stale table raises an error, and callers depend
 * on that difference.
 */
#include "sim/collision/surfaces_sidecar.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// Both parts are taken as json, not as a number and a string, so that the refusal cases can pass
// values of the wrong type.
json table(json tris, json runs) { return {{"tris", std::move(tris)}, {"runs", std::move(runs)}}; }

std::vector<std::uint8_t> runs_of(std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    // The parentheses matter: insert(end, length, value) appends length copies of value, so {300,
    // 1} and {5, 7} give 305 entries.
    for (const auto& [length, value] : runs) out.insert(out.end(), length, value);
    return out;
}

TEST(DecodeSurfaceRunsTest, TheExampleWithAndWithoutPadding) {
    const auto expected = runs_of({{300, 1}, {5, 7}});
    EXPECT_EQ(decode_surface_runs(table(305, "rAIBBQc="), 305), expected);
    EXPECT_EQ(decode_surface_runs(table(305, "rAIBBQc"), 305), expected);
    EXPECT_EQ(decode_surface_runs(table(305.0, "rAIBBQc"), 305), expected);  // JSON number equality
}

TEST(DecodeSurfaceRunsTest, RedundantContinuationAndZeroLengthRuns) {
    // 85 00 = 5 with a redundant continuation byte; 00 03 = a run of nothing.
    EXPECT_EQ(decode_surface_runs(table(5, "hQACAAM="), 5), runs_of({{5, 2}}));
    // Six length bytes are the most a run length may take.
    EXPECT_EQ(decode_surface_runs(table(1, "gYCAgIAABA=="), 1), runs_of({{1, 4}}));
    EXPECT_EQ(decode_surface_runs(table(0, ""), 0), std::vector<std::uint8_t>{});
}

// One refusal: the table to decode, the triangle count the caller expects and the exact error
// text.
struct RunRefusal {
    const char* name;
    json table;
    std::size_t expected;
    const char* message;
};

class SurfaceRunRefusal : public ::testing::TestWithParam<RunRefusal> {};

TEST_P(SurfaceRunRefusal, ThrowsItsText) {
    EXPECT_THROW_MESSAGE(decode_surface_runs(GetParam().table, GetParam().expected), std::runtime_error,
                         GetParam().message);
}

// Apart from the first two cases, tris equals the expected count, so the refusal must come from
// the runs text. RunPastTheEnd and Short share one text: it is too long for 4 triangles and too
// short for 6. The names become parts of test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceRunRefusal,
    ::testing::Values(RunRefusal{"Stale", table(304, "rAIBBQc="), 305, "Stale collision surface count"},
                      RunRefusal{"TrisAsText", table("305", "rAIBBQc="), 305, "Stale collision surface count"},
                      RunRefusal{"Space", table(305, "rAIB BQc="), 305, "Invalid encoded surface table"},
                      RunRefusal{"InnerPadding", table(305, "rA=IBBQc"), 305, "Invalid encoded surface table"},
                      RunRefusal{"UrlAlphabet", table(305, "rAIB-Qc"), 305, "Invalid encoded surface table"},
                      // 81 80 80 80 80 80 00: a seventh length byte.
                      RunRefusal{"SevenLengthBytes", table(1, "gYCAgICAAAQ="), 1, "Malformed surface run length"},
                      RunRefusal{"EndsInsideLength", table(5, "hQ=="), 5, "Malformed surface run length"},
                      RunRefusal{"NoClassByte", table(5, "BQ=="), 5, "Invalid surface run"},
                      RunRefusal{"ClassEight", table(5, "BQg="), 5, "Invalid surface run"},
                      RunRefusal{"RunPastTheEnd", table(4, "BQE="), 4, "Invalid surface run"},
                      RunRefusal{"Short", table(6, "BQE="), 6, "Surface runs do not cover art mesh"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeSurfaceRunsTest, LibraryErrorsForMissingMembersAndNonTextRuns) {
    // These errors derive from std::exception and not from std::runtime_error, so a caller that
    // catches only the decoder's own errors lets them through.
    EXPECT_THROW(decode_surface_runs({{"runs", ""}}, 0), json::exception);
    EXPECT_THROW(decode_surface_runs({{"tris", 0}}, 0), json::exception);
    EXPECT_THROW(decode_surface_runs(table(0, 5), 0), json::type_error);
}

class ReadSurfacesSidecarTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // The projectile count of 2 here has to match the length of the projectile list in `surfaces`.
    json collision = {{"map", "canyon"}, {"sets", {{"projectile", {{"count", 2}}}}}};
    json surfaces = {{"v", 1},
                     {"map", "canyon"},
                     {"projectile", {0, 7}},
                     {"walk", table(305, "rAIBBQc=")},
                     {"cable", nullptr}};

    std::vector<std::uint8_t> read(std::size_t art = 305, std::size_t cable = 0) {
        // The file is written anew on each call, so a test changes `surfaces` or `collision` and
        // simply reads again.
        return read_surfaces_sidecar(dir.write("m.surfaces.json", surfaces.dump()), collision, art, cable);
    }
};

TEST_F(ReadSurfacesSidecarTest, MatchingFileGivesTheWalkClasses) {
    EXPECT_EQ(read(), runs_of({{300, 1}, {5, 7}}));
    surfaces.erase("cable");
    EXPECT_EQ(read().size(), 305u);
}

TEST_F(ReadSurfacesSidecarTest, FilesForAnotherModelGiveNothing) {
    const auto ignored = [&](auto change) {
        // Each change starts from the same valid file, since the saved copy is put back after the
        // read.
        const json saved = surfaces;
        change();
        const auto result = read();
        surfaces = saved;
        return result.empty();
    };
    EXPECT_TRUE(ignored([&] { surfaces["v"] = 2; }));
    EXPECT_TRUE(ignored([&] { surfaces["map"] = "rook"; }));
    EXPECT_TRUE(ignored([&] { surfaces["projectile"] = {0}; }));
    // Classes run from 0 to 7 and must be JSON integers, so 8, -1 and even 1.0 make the whole file
    // ignored.
    EXPECT_TRUE(ignored([&] { surfaces["projectile"] = {0, 8}; }));
    EXPECT_TRUE(ignored([&] { surfaces["projectile"] = {0, -1}; }));
    EXPECT_TRUE(ignored([&] { surfaces["projectile"] = {0, 1.0}; }));
    EXPECT_TRUE(ignored([&] { surfaces["projectile"] = {{"a", 1}}; }));
    // With no change the file is accepted. Without this check, a base file that was itself ignored
    // would let every line above pass.
    EXPECT_FALSE(ignored([] {}));
}

TEST_F(ReadSurfacesSidecarTest, ProjectileCountComesFromTheCollisionSidecar) {
    // Missing sets, and sets that are not an object, both count as no projectile triangles. An
    // empty list then matches and a list with an entry does not.
    collision.erase("sets");
    surfaces["projectile"] = json::array();
    EXPECT_EQ(read().size(), 305u);
    collision["sets"] = "none";
    EXPECT_EQ(read().size(), 305u);
    surfaces["projectile"] = {1};
    EXPECT_TRUE(read().empty());
}

TEST_F(ReadSurfacesSidecarTest, CableTable) {
    // Cable triangles need a cable table; a bad one discards the whole file.
    EXPECT_TRUE(read(305, 3).empty());
    surfaces["cable"] = table(3, "AwI=");
    // The cable table is checked but not returned: the result still has only the 305 walk classes.
    EXPECT_EQ(read(305, 3).size(), 305u);
    // A null cable table gives an empty result, while one with the wrong count raises, even though
    // the walk table is good.
    EXPECT_THROW_MESSAGE(read(305, 4), std::runtime_error, "Stale collision surface count");
    surfaces["cable"] = table(0, "");
    EXPECT_EQ(read(305, 0).size(), 305u);
}

TEST_F(ReadSurfacesSidecarTest, MalformedFilesRaise) {
    EXPECT_THROW(read_surfaces_sidecar(dir.path() / "none.surfaces.json", collision, 0, 0), std::runtime_error);
    EXPECT_THROW(read_surfaces_sidecar(dir.write("bad.surfaces.json", "{"), collision, 0, 0), json::parse_error);
    EXPECT_THROW(read_surfaces_sidecar(dir.write("arr.surfaces.json", "[1]"), collision, 0, 0), json::exception);
    // Version, map and projectile list still match, so the read gets as far as looking up the
    // missing walk table.
    surfaces.erase("walk");
    EXPECT_THROW(read(), json::out_of_range);
}

}  // namespace
}  // namespace qz::sim
