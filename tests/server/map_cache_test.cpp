/*
 * Tests how a MapCache loads map content on a background task, hands out practice and duel rooms,
 * evicts maps and refreshes scene lists. A request for an unloaded map starts a load and throws
 * MapLoading; a later request or poll collects the finished work, so tests go request, wait,
 * request. The fixture builds content and duels folders on disk and passes hooks through seams:
 * string streams for the log, a gate that can hold a load at its start, and a hand-moved clock.
 * Those hooks replace sleeping and guessing with fixed orders of events. The schedule fixture adds
 * a fake downloader.
 */
#include "server/map_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_file.h"
#include "net/duel/duel_rules.h"
#include "tests/server/map_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using Kind = RoomMode::Kind;

// Samples are read from the source tree, and the fixture copies what a test may change into
// temporary folders, so damaging a file there leaves the committed data alone.
const std::filesystem::path kSource = QZ_SOURCE_DIR;

bool all_digits(std::string_view text) {
    // The empty check is needed because all_of is true for an empty range, which would let a
    // missing number pass.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Loaded collision for " + map + " in " + N + " ms (" + T + " triangles)" and a line end, T > 0.
bool is_load_line(std::string_view text, std::string_view map) {
    const std::string head = "Loaded collision for " + std::string(map) + " in ";
    if (!text.starts_with(head) || !text.ends_with(" triangles)\n")) return false;
    text.remove_prefix(head.size());
    // For "Loaded collision for atrium in 12 ms (345 triangles)" and its line end, cutting the
    // head and tail leaves "12 ms (345".
    text.remove_suffix(std::string_view(" triangles)\n").size());
    const std::size_t ms = text.find(" ms (");
    if (ms == std::string_view::npos || !all_digits(text.substr(0, ms))) return false;
    // The separator " ms (" is 5 characters long, so in "12 ms (345" it is found at 2 and the
    // count starts at 7, giving "345".
    const std::string_view triangles = text.substr(ms + 5);
    return all_digits(triangles) && triangles != "0";
}

TEST(ParseRoomModeTest, ModesByTheirExactText) {
    struct Case {
        const char* mode;
        Kind kind;
        const char* loadout;
        std::optional<std::uint16_t> limit;
    };
    // The rows fix these rules: matching is case-sensitive, plain "duels" means the raider
    // loadout, and a numeric tail is read by value, so "050" is 50 and "0000200" is 200. A limit
    // of 75, a sign, trailing letters or a number too big to hold refuse the whole mode instead of
    // dropping the tail. Names starting with "random-" may contain a dash without it being taken
    // for a limit, while "a-b-50" is refused.
    const Case cases[] = {
        {"pvp", Kind::practice, "", std::nullopt},
        {"duel", Kind::practice, "", std::nullopt},
        {"duels", Kind::duel, "raider", std::nullopt},
        {"duels-raider", Kind::duel, "raider", std::nullopt},
        {"duels-raider-50", Kind::duel, "raider", 50},
        {"duels-raider-050", Kind::duel, "raider", 50},
        {"duels-raider-100", Kind::duel, "raider", 100},
        {"duels-raider-0000200", Kind::duel, "raider", 200},
        {"duels-random-heavy-100", Kind::duel, "random-heavy", 100},
        {"duels-random-heavy", Kind::duel, "random-heavy", std::nullopt},
        {"duels-random-", Kind::duel, "random-", std::nullopt},
        {"duels-", Kind::duel, "", std::nullopt},
        {"duels--50", Kind::duel, "", 50},
        {"duels-raider-75", Kind::none, "", std::nullopt},
        {"duels-raider-50x", Kind::none, "", std::nullopt},
        {"duels-raider-", Kind::none, "", std::nullopt},
        {"duels-raider-+50", Kind::none, "", std::nullopt},
        {"duels-raider-99999999999999999999999950", Kind::none, "", std::nullopt},
        {"duels-a-b-50", Kind::none, "", std::nullopt},
        {"Duels", Kind::none, "", std::nullopt},
        {"PVP", Kind::none, "", std::nullopt},
        {"duelsx", Kind::none, "", std::nullopt},
        {"", Kind::none, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const RoomMode mode = parse_room_mode(c.mode);
        // Refused rows also expect an empty loadout and no limit, so a half-parsed mode does not
        // leak its parts to the caller. The mode text is streamed to name the failing row.
        EXPECT_EQ(mode.kind, c.kind) << c.mode;
        EXPECT_EQ(mode.loadout, c.loadout) << c.mode;
        EXPECT_EQ(mode.round_limit, c.limit) << c.mode;
    }
}

// Holds load tasks at their start until opened, and records which maps started.
class LoadGate {
public:
    // No notification is needed, since closing cannot release a waiter. It affects loads that
    // reach enter() afterwards; one that has already passed goes on.
    void close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            // The flag changes under the mutex so that a load which has just checked it, but is
            // not yet asleep, cannot miss the wake-up. The inner scope releases the mutex before
            // the notify, so woken threads do not block on it at once.
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void enter(std::string_view map) {
        std::unique_lock lock(mutex_);
        // The start is recorded before the wait, so wait_started() can see a load that is still
        // held at the gate.
        started_.emplace_back(map);
        threads_.push_back(std::this_thread::get_id());
        // Held loads and wait_started() share one condition variable, so everyone is woken and
        // each waiter checks its own condition again.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits (a few seconds at most) until `count` loads have started.
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns false when 10 seconds pass without enough starts. Tests wrap it in ASSERT_TRUE,
        // because the steps after it rely on the load being at the gate.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= count; });
    }
    Names started() const {
        const std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, as a load thread may append while the test compares.
        return started_;
    }
    std::vector<std::thread::id> threads() const {
        const std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Open by default, so tests that do not touch the gate have their loads run straight through.
    bool open_ = true;
    Names started_;
    // Filled together with started_, so index i in both lists describes the same load.
    std::vector<std::thread::id> threads_;
};

// A clock the test moves by hand.
class ManualClock {
public:
    // The tick count is in nanoseconds and is atomic, so the clock can be read on one thread while
    // the test advances it on another.
    Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ticks_.load())); }
    void advance(std::chrono::seconds by) { ticks_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(); }

private:
    // Starts at 1000 seconds rather than at the clock's epoch. Tests depend on differences between
    // times, not on this value.
    std::atomic<std::int64_t> ticks_{1'000'000'000'000};
};

// A collision folder with the sample maps atrium and bonsai (copied, with
// their built-in manifest members) and the generated maps triad and plummet,
// a duels folder with copies of the committed scene lists, and the sample
// rulesets.
class MapCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        json maps = json::object();
        for (const char* name : {"atrium", "bonsai"}) {
            std::filesystem::copy(kSource / "assets-local/server-maps" / name, content.path() / name,
                                  std::filesystem::copy_options::recursive);
            maps[name] = content_manifest().at("maps").at(name);
            for (const char* suffix : {".json", ".draft.json"}) {
                // Both the approved list and the draft list are copied. The generated maps get
                // neither, which is why triad serves as the map without scenes.
                std::filesystem::copy(kSource / "data/duels" / (std::string(name) + suffix),
                                      duels.path() / (std::string(name) + suffix));
            }
        }
        for (const char* name : {"triad", "plummet"}) {
            test::TestMapOptions options;
            options.name = name;
            // The returned manifest member describes the files just written, so a test that later
            // alters one of those files makes the load reject it.
            maps[name] = test::write_map_content(content.path(), options);
        }
        seams.manifest = std::make_shared<const json>(test::manifest_of(maps));
        // The hooks point into the fixture. A cache is a local of the test body and is destroyed
        // before the fixture, so the streams, gate and clock outlive its load task.
        seams.out = &out;
        seams.err = &err;
        // Runs on the load task, so a closed gate holds that task and not the requesting test.
        seams.on_load_start = [this](std::string_view map) { gate.enter(map); };
        seams.clock = [this] { return clock.now(); };
    }

    // Reads seams and rulesets at the time of the call, so a test that needs other settings must
    // change them before calling this.
    std::unique_ptr<MapCache> make(std::uint64_t max_maps = 6, std::string url = "", bool drafts = false,
                                   bool download = false) {
        return std::make_unique<MapCache>(content.path(), download, max_maps, drafts, std::move(url), duels.path(),
                                          rulesets, seams);
    }

    // Loads the map completely (its first request starts the load).
    static void load(MapCache& cache, const std::string& map) {
        // The map must not be loaded yet, no other load may be running, and the cache must have a
        // free or evictable place; otherwise this first request does not start the load.
        EXPECT_THROW(cache.create(map, "pvp"), net::MapLoading) << map;
        cache.wait_for_load();
        // This second request is what collects the finished load, so is_loaded() is asked after
        // it.
        EXPECT_NE(cache.create(map, "pvp"), nullptr) << map;
        EXPECT_TRUE(cache.is_loaded(map)) << map;
    }

    test::TempDir content;
    test::TempDir duels;
    // A plain member so that a test can point it at another folder before it calls make().
    std::filesystem::path rulesets = kSource / "data/rulesets";
    MapCacheSeams seams;
    std::ostringstream out;
    std::ostringstream err;
    LoadGate gate;
    ManualClock clock;
};

TEST_F(MapCacheTest, AMapLoadsInTheBackgroundAndThenGivesRooms) {
    const auto cache = make();
    EXPECT_THROW(cache->create("atrium", "pvp"), net::MapLoading);
    cache->wait_for_load();
    // A finished load becomes visible at the next request.
    EXPECT_FALSE(cache->is_loaded("atrium"));
    const std::unique_ptr<net::RoomSimulation> room = cache->create("atrium", "pvp");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->duel_state(), nullptr);  // a practice room
    EXPECT_TRUE(cache->is_loaded("atrium"));
    // The whole log must be exactly one load line, so a second load or an extra message would fail
    // here too.
    EXPECT_TRUE(is_load_line(out.str(), "atrium")) << out.str();
    EXPECT_EQ(err.str(), "");
    // Shows that the load ran on a thread other than the requesting one.
    EXPECT_NE(gate.threads().at(0), std::this_thread::get_id());
    EXPECT_EQ(cache->rejected_scenes(), std::vector<RejectedScene>{});
}

TEST_F(MapCacheTest, AMapTheManifestDoesNotListGivesNoRoomAndStartsNothing) {
    const auto cache = make();
    EXPECT_EQ(cache->create("aimrush1", "pvp"), nullptr);
    // A path-like name is not a manifest key, so it gets null even though the mode is valid, and
    // no load is started for it.
    EXPECT_EQ(cache->create("../atrium", "duels"), nullptr);
    EXPECT_EQ(cache->find_duel_map("nowhere"), std::nullopt);
    EXPECT_EQ(gate.started(), Names{});
    EXPECT_EQ(out.str() + err.str(), "");
}

TEST_F(MapCacheTest, OneLoadAtATime) {
    const auto cache = make();
    // Closed before the first request; otherwise atrium could finish before the requests below,
    // and they would no longer meet a running load.
    gate.close();
    EXPECT_THROW(cache->create("atrium", "pvp"), net::MapLoading);
    // The task starts asynchronously, so the test waits until atrium is known to be at the gate.
    ASSERT_TRUE(gate.wait_started(1));
    // Another map while atrium loads: MapLoading, and nothing starts.
    EXPECT_THROW(cache->create("bonsai", "pvp"), net::MapLoading);
    EXPECT_THROW(cache->find_duel_map("bonsai"), net::MapLoading);
    EXPECT_THROW(cache->create("atrium", "pvp"), net::MapLoading);
    gate.open();
    cache->wait_for_load();
    // The refused requests for bonsai were not queued: finishing atrium alone does not start them,
    // and a caller has to ask again.
    EXPECT_EQ(gate.started(), Names{"atrium"});
    // The next request collects atrium, then starts bonsai.
    EXPECT_THROW(cache->create("bonsai", "pvp"), net::MapLoading);
    EXPECT_TRUE(cache->is_loaded("atrium"));
    cache->wait_for_load();
    EXPECT_EQ(gate.started(), (Names{"atrium", "bonsai"}));
    EXPECT_NE(cache->create("bonsai", "pvp"), nullptr);
    EXPECT_NE(cache->create("atrium", "pvp"), nullptr);
}

TEST_F(MapCacheTest, TheModeIsReadOnlyOnceTheMapIsLoaded) {
    const auto cache = make();
    // A bad mode still starts the load and gets MapLoading; null comes once the map is there.
    EXPECT_THROW(cache->create("atrium", "no-such-mode"), net::MapLoading);
    cache->wait_for_load();
    EXPECT_EQ(cache->create("atrium", "no-such-mode"), nullptr);
    EXPECT_TRUE(cache->is_loaded("atrium"));
    EXPECT_EQ(err.str(), "");
}

TEST_F(MapCacheTest, ModesOnAMapWithScenes) {
    const auto cache = make();
    load(*cache, "atrium");
    // Read from the same rules folder as the cache uses, so the expected default limit follows the
    // document instead of being fixed here.
    const std::uint16_t scene_limit = net::DuelRules(rulesets).scene_limit;
    struct Case {
        const char* mode;
        bool duel;  // a duel room (else a practice room), when a room comes
        bool room;
        std::uint16_t limit;
        const char* error;
    };
    // Two kinds of refusal are told apart: a bad round-limit tail gives null silently, while an
    // unknown loadout gives null and a line on the error stream.
    const Case cases[] = {
        {"pvp", false, true, 0, ""},
        {"duel", false, true, 0, ""},
        {"duels", true, true, scene_limit, ""},
        {"duels-raider-050", true, true, 50, ""},
        {"duels-sharpshot-200", true, true, 200, ""},
        {"duels-random-mid-100", true, true, 100, ""},
        {"duels-random-end", true, true, scene_limit, ""},
        {"duels-raider-75", true, false, 0, ""},
        {"duels-raider-50x", true, false, 0, ""},
        {"duels-nothing", true, false, 0, "Duel room load failed: Unknown Duel loadout\n"},
        {"duels-", true, false, 0, "Duel room load failed: Unknown Duel loadout\n"},
        {"duels-random-", true, false, 0, "Duel room load failed: Unknown Duel loadout\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Cleared for every row, so the comparison below sees just the text of this row's request.
        err.str("");
        const std::unique_ptr<net::RoomSimulation> room = cache->create("atrium", c.mode);
        EXPECT_EQ(err.str(), c.error);
        ASSERT_EQ(room != nullptr, c.room);
        // Rows that expect no room end here, after the assertion above has confirmed that null was
        // expected.
        if (!room) continue;
        ASSERT_EQ(room->duel_state() != nullptr, c.duel);
        if (c.duel) {
            EXPECT_EQ(room->duel_state()->round_limit, c.limit);
            EXPECT_EQ(room->duel_state()->map, "atrium");
        }
    }
}

TEST_F(MapCacheTest, DuelModesOnAMapWithoutScenes) {
    const auto cache = make();
    load(*cache, "triad");
    // Missing scenes are thrown as their own error, so a caller can tell them from the null of a
    // refused mode. Practice rooms on the same map still work.
    EXPECT_THROW(cache->create("triad", "duels"), net::NoPlayableScenes);
    EXPECT_THROW(cache->create("triad", "duels-raider-100"), net::NoPlayableScenes);
    // The round-limit tail is checked first.
    EXPECT_EQ(cache->create("triad", "duels-raider-75"), nullptr);
    EXPECT_NE(cache->create("triad", "pvp"), nullptr);
    EXPECT_EQ(cache->find_duel_map("triad"), std::nullopt);
    EXPECT_EQ(err.str(), "");
}

TEST_F(MapCacheTest, AFullCacheEvictsTheFirstUnusedMapOnTheLoadTask) {
    const auto cache = make(2);
    load(*cache, "atrium");
    load(*cache, "bonsai");
    // The optional returned here dies at the end of the statement and leaves a weak pointer, so
    // the test watches atrium's lifetime without keeping the map in use.
    std::weak_ptr<const net::MovementMap> atrium = cache->find_duel_map("atrium")->map;
    bool freed_before_load = false;
    // Holding the load at its start gives a fixed moment to look at the weak pointer, before any
    // loading work could hide a late release.
    gate.close();
    EXPECT_THROW(cache->create("triad", "pvp"), net::MapLoading);
    // The map leaves the cache during the request itself, while bonsai, loaded later, stays.
    EXPECT_FALSE(cache->is_loaded("atrium"));
    EXPECT_TRUE(cache->is_loaded("bonsai"));
    ASSERT_TRUE(gate.wait_started(3));
    // The load task frees the evicted map before anything else.
    freed_before_load = atrium.expired();
    gate.open();
    cache->wait_for_load();
    EXPECT_TRUE(freed_before_load);
    EXPECT_EQ(gate.started(), (Names{"atrium", "bonsai", "triad"}));
    // Index 2 is the triad load, the third to start. It ran off the requesting thread.
    EXPECT_NE(gate.threads().at(2), std::this_thread::get_id());
    EXPECT_NE(cache->create("triad", "pvp"), nullptr);
    EXPECT_TRUE(cache->is_loaded("triad"));
}

TEST_F(MapCacheTest, AFullCacheOfMapsInUseIsBusyExceptForOneMapChange) {
    const auto cache = make(2);
    load(*cache, "atrium");
    load(*cache, "bonsai");
    // A live room keeps its map in use, so atrium cannot be evicted while this variable exists;
    // the duel map held below does the same for bonsai.
    const auto on_atrium = cache->create("atrium", "pvp");
    const std::optional<net::DuelMap> held = cache->find_duel_map("bonsai");  // as a duel room holds its map
    ASSERT_NE(held, std::nullopt);
    EXPECT_THROW(cache->create("triad", "pvp"), net::MapBusy);
    // The busy request started nothing, so the list still shows the two earlier loads.
    EXPECT_EQ(gate.started(), (Names{"atrium", "bonsai"}));

    // A duel room's map change may take the cache one map over its limit.
    EXPECT_THROW(cache->find_duel_map("triad"), net::MapLoading);
    cache->wait_for_load();
    EXPECT_EQ(cache->find_duel_map("triad"), std::nullopt);  // loaded, but without scenes
    EXPECT_TRUE(cache->is_loaded("triad"));
    // Keeps triad in use as well. The cache now holds three maps against a limit of 2, and none of
    // them can be evicted.
    const auto on_triad = cache->create("triad", "pvp");
    ASSERT_NE(on_triad, nullptr);
    // Never further.
    EXPECT_EQ(cache->find_duel_map("plummet"), std::nullopt);
    // At this point the two calls refuse differently: the map change above gets no map, while a
    // new room gets MapBusy. Neither starts a load.
    EXPECT_THROW(cache->create("plummet", "pvp"), net::MapBusy);
    EXPECT_EQ(gate.started(), (Names{"atrium", "bonsai", "triad"}));
}

TEST_F(MapCacheTest, AFailedLoadIsReportedToTheNextRequest) {
    // Replaces the file after the manifest member was made, so the content no longer matches its
    // entry and the load fails its check.
    content.write("triad/triad.collision.json", "{}");
    const auto cache = make();
    const std::string failure = "Map load failed for triad: Missing or unverified map asset triad/triad.collision.json\n";

    EXPECT_THROW(cache->create("triad", "pvp"), net::MapLoading);
    cache->wait_for_load();
    // Collecting the failure uses up this request: it returns null and writes the reason, and does
    // not start a new load itself.
    EXPECT_EQ(cache->create("triad", "pvp"), nullptr);
    EXPECT_EQ(err.str(), failure);
    EXPECT_FALSE(cache->is_loaded("triad"));
    // The next request starts a fresh load.
    EXPECT_THROW(cache->create("triad", "pvp"), net::MapLoading);
    cache->wait_for_load();

    // Collected by a request for another map, which goes on.
    err.str("");
    EXPECT_THROW(cache->create("atrium", "pvp"), net::MapLoading);
    // The failure of triad is written while atrium is being requested, and atrium's load still
    // starts in that same call.
    EXPECT_EQ(err.str(), failure);
    cache->wait_for_load();
    EXPECT_NE(cache->create("atrium", "pvp"), nullptr);
    EXPECT_EQ(gate.started(), (Names{"triad", "triad", "atrium"}));
}

TEST_F(MapCacheTest, TheDuelRulesAreBuiltOnTheFirstRoomAndAgainWhenThatFailed) {
    const test::TempDir partial;
    // Points at an empty folder before make(), so the map can load while the duel rules cannot be
    // built.
    rulesets = partial.path();
    const auto cache = make();
    EXPECT_THROW(cache->create("atrium", "pvp"), net::MapLoading);
    cache->wait_for_load();
    // Modes that ask for no room need no rules.
    EXPECT_EQ(cache->create("atrium", "nothing"), nullptr);
    EXPECT_THROW(cache->create("atrium", "pvp"), net::RulesetMissing);
    // A duel mode with a refused limit still asks for the rules first, unlike the unknown mode
    // above, which gives null without them.
    EXPECT_THROW(cache->create("atrium", "duels-raider-75"), net::RulesetMissing);

    // A broken document: the room fails with its text, and nothing is kept.
    std::filesystem::copy(kSource / "data/rulesets", partial.path(), std::filesystem::copy_options::recursive);
    // Overwrites the good copy made just before, so the other rulesets are in place and this
    // document alone is broken.
    partial.write("duels.json", "{ broken");
    EXPECT_EQ(cache->create("atrium", "duels"), nullptr);
    EXPECT_TRUE(err.str().starts_with("Duel room load failed: ")) << err.str();
    EXPECT_NE(err.str().find("parse error"), std::string::npos) << err.str();

    // Overwriting must be asked for, since copy_file reports an error when the target exists. The
    // next request then succeeds on the same cache, which shows the failed attempt was not
    // remembered.
    std::filesystem::copy_file(kSource / "data/rulesets/duels.json", partial.path() / "duels.json",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_NE(cache->create("atrium", "duels"), nullptr);
    // Kept: the folder can go now.
    std::filesystem::remove_all(partial.path() / "duels.json");
    EXPECT_NE(cache->create("atrium", "pvp"), nullptr);
}

TEST_F(MapCacheTest, RejectedScenesOfTheLatestLoadOfEachMap) {
    json atrium = read_json_file(duels.path() / "atrium.json");
    json bad = atrium["setups"][0];
    bad["id"] = "atrium-in-the-wall";
    // The copied setup stays well-formed, but its spawn area now reaches 3000 in the last
    // coordinate, so this one scene is rejected while the rest of the list still loads.
    bad["sides"]["attacker"]["spawn"]["area"] = {{-29.0, 0.0, -3.0}, {-25.0, 0.0, 3.0e3}};
    atrium["setups"].push_back(bad);
    duels.write("atrium.json", atrium.dump());
    duels.write("bonsai.json", "{ not json");

    // With room for one map, loading another evicts the first, so atrium can be loaded afresh
    // later without a new cache.
    const auto cache = make(1);
    load(*cache, "atrium");
    const std::vector<RejectedScene> rejected = cache->rejected_scenes();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].map, "atrium");
    EXPECT_EQ(rejected[0].id, "atrium-in-the-wall");
    EXPECT_FALSE(rejected[0].reason.empty());
    EXPECT_EQ(err.str(), "Skipped Duel scene atrium/atrium-in-the-wall: " + rejected[0].reason + "\n");
    EXPECT_NE(cache->find_duel_map("atrium"), std::nullopt);

    // bonsai's file fails as a whole: reported, not a rejected scene; the map
    // loads without a list (its cache holds one map: atrium is evicted).
    err.str("");
    load(*cache, "bonsai");
    EXPECT_TRUE(err.str().starts_with("Duel scene load failed for bonsai: ")) << err.str();
    // The rows describe the latest load of a map, so atrium's row survives its eviction.
    EXPECT_EQ(cache->rejected_scenes(), rejected);
    EXPECT_THROW(cache->create("bonsai", "duels"), net::NoPlayableScenes);

    // A new load of atrium replaces its rows.
    duels.write("atrium.json", test::file_bytes(kSource / "data/duels/atrium.json"));
    // atrium was evicted by bonsai, so this is a real second load that reads the restored file,
    // finds nothing to reject and clears the old row.
    load(*cache, "atrium");
    EXPECT_EQ(cache->rejected_scenes(), std::vector<RejectedScene>{});
}

TEST_F(MapCacheTest, DraftScenesOnlyWhenAllowed) {
    // Leaves the draft list as atrium's sole local list, so the outcome depends on the drafts flag
    // alone.
    std::filesystem::remove(duels.path() / "atrium.json");
    {
        const auto cache = make(6, "", false);
        load(*cache, "atrium");
        EXPECT_THROW(cache->create("atrium", "duels"), net::NoPlayableScenes);
    }
    const auto cache = make(6, "", true);
    load(*cache, "atrium");
    EXPECT_NE(cache->create("atrium", "duels"), nullptr);
}

TEST_F(MapCacheTest, PrepareArena) {
    ArenaSettings arena;
    arena.map = "atrium";
    arena.mode = "duels-random-end";
    {
        const auto drafts = make(6, "", true);
        // Drafts are refused before any content is touched, which the empty list of started loads
        // confirms.
        EXPECT_THROW_MESSAGE(drafts->prepare_arena(arena), std::runtime_error,
                         "Arena servers cannot use draft scenes");
        EXPECT_EQ(gate.started(), Names{});
    }
    const auto cache = make();
    // Unlike create(), this call waits for the load itself, so the map is loaded on return and no
    // second request is needed.
    cache->prepare_arena(arena);
    EXPECT_TRUE(cache->is_loaded("atrium"));

    arena.map = "nowhere";
    EXPECT_THROW_MESSAGE(cache->prepare_arena(arena), std::runtime_error,
                         "Arena needs playable approved scenes and map content for nowhere");
    arena.map = "triad";
    // triad loads but has no scenes, which gets its own message; the more general one covers an
    // unlisted map, a refused mode and a failed load.
    EXPECT_THROW_MESSAGE(cache->prepare_arena(arena), std::runtime_error,
                         "No approved playable arena scenes for triad");
    arena.map = "atrium";
    arena.mode = "duels-raider-75";
    EXPECT_THROW_MESSAGE(cache->prepare_arena(arena), std::runtime_error,
                         "Arena needs playable approved scenes and map content for atrium");

    // plummet has not been requested yet, so the damaged model is met by its first load.
    content.write("plummet/plummet.glb", "not a model");
    arena.map = "plummet";
    arena.mode = "duels";
    err.str("");
    EXPECT_THROW_MESSAGE(cache->prepare_arena(arena), std::runtime_error,
                         "Arena needs playable approved scenes and map content for plummet");
    // The detailed reason goes to the error stream within the same call, while the exception
    // carries the general message.
    EXPECT_EQ(err.str(), "Map load failed for plummet: Missing or unverified map asset plummet/plummet.glb\n");
}

TEST_F(MapCacheTest, TheCacheWaitsForARunningLoadWhenDestroyed) {
    auto cache = make();
    gate.close();
    EXPECT_THROW(cache->create("atrium", "pvp"), net::MapLoading);
    ASSERT_TRUE(gate.wait_started(1));
    // Another thread has to open the gate, because the test thread is blocked in the destructor
    // below until the load ends. The pause makes it likely that destruction has begun by then.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    cache.reset();
    opener.join();
    // The load line is present, so the destructor let the load finish rather than dropping it.
    EXPECT_NE(out.str().find("Loaded collision for atrium"), std::string::npos);
}

TEST_F(MapCacheTest, PlayableMapsAreTheManifestsDefaultNames) {
    // triad comes before plummet, so the names are not in the sorted order in which nlohmann::json
    // keeps object keys.
    EXPECT_EQ(make()->playable_maps(), (Names{"atrium", "bonsai", "triad", "plummet"}));
    seams.manifest = nullptr;
    // Without a manifest in the seams, the cache gives the same names as the free function
    // playable_maps().
    EXPECT_EQ(make()->playable_maps(), server::playable_maps());
}

TEST_F(MapCacheTest, TheConfigurationIsChecked) {
    // The accepted range is 1 to 10 maps: 0 and 11 are refused here, 10 is accepted, and other
    // tests run with 1.
    EXPECT_THROW(make(0), std::invalid_argument);
    EXPECT_THROW(make(11), std::invalid_argument);
    EXPECT_NO_THROW(make(10));
    // A scene URL must use https, name a host and contain no space; a bad one is refused when the
    // cache is built, not at the first download.
    EXPECT_THROW(make(6, "http://scenes.example.org"), std::invalid_argument);
    EXPECT_THROW(make(6, "https://"), std::invalid_argument);
    EXPECT_THROW(make(6, "https://scenes.example.org/a b"), std::invalid_argument);
    EXPECT_NO_THROW(make(6, "https://scenes.example.org/duels"));
}

// Content downloads during the load, from a local HTTPS server.
TEST_F(MapCacheTest, MissingContentIsDownloadedBeforeTheLoad) {
    constexpr const char* kCommit = "00112233445566778899aabbccddeeff00112233";
    const test::TempDir served;
    for (const auto& file : std::filesystem::recursive_directory_iterator(content.path() / "triad")) {
        const std::filesystem::path relative = std::filesystem::relative(file.path(), content.path());
        // Files are served under the commit and then their path in the content folder, such as
        // triad/triad.collision.json below the commit's folder.
        served.write(std::string(kCommit) + "/" + relative.generic_string(), test::file_bytes(file.path()));
    }
    // Removed after the copies are served and while the manifest still lists triad, so the load
    // has to download the files.
    std::filesystem::remove_all(content.path() / "triad");
    const test::LocalHttpsServer server(served.path());

    seams.content = ContentSource{server.url("status/500"), kCommit, std::chrono::seconds(5)};
    {
        const auto cache = make(6, "", false, true);
        EXPECT_THROW(cache->create("triad", "pvp"), net::MapLoading);
        cache->wait_for_load();
        EXPECT_EQ(cache->create("triad", "pvp"), nullptr);
        EXPECT_TRUE(err.str().starts_with("Map load failed for triad: Could not download or verify triad/")) << err.str();
        // A failed download leaves no collision file behind that a later load could take for real
        // content.
        EXPECT_FALSE(std::filesystem::exists(content.path() / "triad" / "triad.collision.json"));
    }
    // The content source is handed over when a cache is built, so the working address needs a
    // second cache.
    seams.content = ContentSource{server.url("files"), kCommit, std::chrono::seconds(5)};
    const auto cache = make(6, "", false, true);
    load(*cache, "triad");
    EXPECT_TRUE(std::filesystem::exists(content.path() / "triad" / "triad.collision.json"));
}

// The refresh schedule, with a downloader that records what it was asked
// for and answers "failed" (no network), or waits while it is held.
class SceneScheduleTest : public MapCacheTest {
protected:
    static constexpr const char* kUrl = "https://scenes.example.org/lists";

    void SetUp() override {
        // The base set-up must run first, as it fills the folders and the other hooks; the
        // downloader is then added.
        MapCacheTest::SetUp();
        seams.scene_downloader = [this](std::string_view url, const std::filesystem::path&, std::uint64_t,
                                        const std::optional<std::filesystem::path>&, std::string_view) {
            std::unique_lock lock(mutex_);
            asked_.emplace_back(url.substr(std::string_view(kUrl).size() + 1));
            changed_.wait(lock, [&] { return !held_; });
            // Reports failure and writes no file, so these tests see the schedule alone and the
            // scenes stay those of the local lists.
            return false;
        };
    }

    Names asked() {
        const std::lock_guard lock(mutex_);
        return asked_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        asked_.clear();
    }
    void hold(bool held) {
        {
            const std::lock_guard lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    Names asked_;
};

TEST_F(SceneScheduleTest, WithoutAUrlNoRefreshEverStarts) {
    const auto cache = make();
    load(*cache, "atrium");
    EXPECT_NE(cache->create("atrium", "duels"), nullptr);
    EXPECT_FALSE(cache->request_scene_refresh("atrium"));
    clock.advance(std::chrono::seconds(3600));
    // Even an hour later, repeated polls find nothing to do, because without a URL no map has a
    // due time.
    for (int i = 0; i < 3; ++i) cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked(), Names{});
    EXPECT_FALSE(std::filesystem::exists(duels.path() / "atrium.cache.json"));
    EXPECT_FALSE(std::filesystem::exists(duels.path() / "atrium.etag"));
}

TEST_F(SceneScheduleTest, ALoadFetchesThenEveryMinuteAndEachNewDuelRoomMakesItDue) {
    const auto cache = make(6, kUrl);
    load(*cache, "atrium");
    EXPECT_EQ(asked(), Names{"atrium.json"});  // inside the load
    cache->poll_scenes();
    cache->wait_for_refresh();
    // The fetch inside the load counts as the first one, so a poll straight after it has nothing
    // due.
    EXPECT_EQ(asked().size(), 1u);

    // A practice room does not touch the schedule; a duel room does.
    EXPECT_NE(cache->create("atrium", "pvp"), nullptr);
    cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_NE(cache->create("atrium", "duels"), nullptr);
    // The clock has not moved, so the new duel room alone made this refresh due.
    cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked(), (Names{"atrium.json", "atrium.json"}));

    // Next due 60 s after that refresh started.
    clock.advance(std::chrono::seconds(59));
    cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked().size(), 2u);
    clock.advance(std::chrono::seconds(1));
    cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked().size(), 3u);
}

TEST_F(SceneScheduleTest, ARequestedRefreshNeedsALoadedMap) {
    const auto cache = make(6, kUrl);
    EXPECT_FALSE(cache->request_scene_refresh("atrium"));
    // Asking for a refresh of an unloaded map is refused and does not load it as a side effect.
    EXPECT_EQ(gate.started(), Names{});
    load(*cache, "atrium");
    // Drops the name recorded by the fetch inside the load, so the list below shows the requested
    // refresh alone.
    clear();
    EXPECT_TRUE(cache->request_scene_refresh("atrium"));
    EXPECT_FALSE(cache->request_scene_refresh("bonsai"));
    cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked(), Names{"atrium.json"});
}

TEST_F(SceneScheduleTest, MapsDueTogetherAreRefreshedOneAtATimeInNameOrder) {
    const auto cache = make(6, kUrl);
    // Loaded in reverse name order, so the order expected below cannot come from the order of
    // loading.
    for (const char* map : {"triad", "bonsai", "atrium"}) load(*cache, map);
    clear();
    clock.advance(std::chrono::seconds(60));
    hold(true);
    for (int i = 0; i < 4; ++i) cache->poll_scenes();
    // Four polls may start one refresh at most. The count can still be 0, as the refresh thread
    // may not have reached the downloader yet.
    EXPECT_LE(asked().size(), 1u);
    hold(false);
    // Traced: the first round finishes atrium and starts bonsai, the second finishes bonsai and
    // starts triad, and the third finishes and collects triad with nothing left due.
    for (int i = 0; i < 3; ++i) {
        cache->wait_for_refresh();
        cache->poll_scenes();  // collects one, starts the next
    }
    cache->wait_for_refresh();
    EXPECT_EQ(asked(), (Names{"atrium.json", "bonsai.json", "triad.json"}));
    cache->poll_scenes();
    cache->wait_for_refresh();
    EXPECT_EQ(asked().size(), 3u);
}

TEST_F(SceneScheduleTest, AMapUnderRefreshIsNotEvicted) {
    const auto cache = make(1, kUrl);
    load(*cache, "atrium");
    clear();
    hold(true);
    EXPECT_TRUE(cache->request_scene_refresh("atrium"));
    cache->poll_scenes();
    // The limit is 1 and the one loaded map is under refresh, so no place can be freed and the
    // request is busy.
    EXPECT_THROW(cache->create("bonsai", "pvp"), net::MapBusy);
    hold(false);
    cache->wait_for_refresh();
    // Finished (even before it is collected), it no longer holds the map.
    EXPECT_THROW(cache->create("bonsai", "pvp"), net::MapLoading);
    cache->wait_for_load();
    EXPECT_NE(cache->create("bonsai", "pvp"), nullptr);
    EXPECT_FALSE(cache->is_loaded("atrium"));
}

// The whole road with the real curl: the load takes a newer remote list, a
// refresh installs the next one into the holder every room shares.
TEST_F(MapCacheTest, RemoteListsReachTheRoomsThroughTheSharedHolder) {
    const test::TempDir served;
    // Publishes the committed atrium list under a chosen revision, so a change of revision is the
    // visible sign that a new list arrived.
    const auto serve = [&](std::uint64_t revision) {
        json doc = read_json_file(kSource / "data/duels/atrium.json");
        doc["revision"] = revision;
        served.write("lists/atrium.json", doc.dump());
    };
    serve(5);
    const test::LocalHttpsServer server(served.path());
    const std::string url = server.url("etag") + "lists";
    const auto cache = make(6, url);
    load(*cache, "atrium");
    // Taken once and kept to the end, so later checks through it show what a room created earlier
    // would see.
    const std::optional<net::DuelMap> map = cache->find_duel_map("atrium");
    ASSERT_NE(map, std::nullopt);
    EXPECT_EQ(map->scenes->current->revision, 5u);
    // The tag is stored with its quotes and a line end, ready for the next conditional request.
    EXPECT_EQ(test::file_bytes(duels.path() / "atrium.etag"), "\"v1-test\"\n");

    // Unchanged: revalidated with 304, nothing installed.
    EXPECT_TRUE(cache->request_scene_refresh("atrium"));
    cache->poll_scenes();
    cache->wait_for_refresh();
    // The first poll starts the refresh and this one collects it. Without it, an unchanged
    // revision would prove nothing.
    cache->poll_scenes();
    EXPECT_EQ(map->scenes->current->revision, 5u);

    // A newer list: without the stored ETag the server sends it whole, and
    // the next poll installs it into the holder the rooms share.
    const std::unique_ptr<net::RoomSimulation> room = cache->create("atrium", "duels");
    ASSERT_NE(room, nullptr);
    serve(6);
    std::filesystem::remove(duels.path() / "atrium.etag");
    cache->poll_scenes();  // the duel room made the refresh due
    cache->wait_for_refresh();
    // Finishing the download does not change the list in use; rooms keep revision 5 until a poll
    // on the calling thread installs the new one.
    EXPECT_EQ(map->scenes->current->revision, 5u);  // not before it is collected
    cache->poll_scenes();
    EXPECT_EQ(map->scenes->current->revision, 6u);
    // The holder is the same object as before and just its current list was replaced, which is how
    // existing rooms get revision 6 without being told.
    EXPECT_EQ(cache->find_duel_map("atrium")->scenes, map->scenes);
    EXPECT_EQ(read_json_file(duels.path() / "atrium.cache.json").at("revision"), 6);
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace qz::server
