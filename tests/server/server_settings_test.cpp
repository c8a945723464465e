// Settings from real files in temporary folders: sources in their order and
// every refusal text.
#include "server/server_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

namespace fs = std::filesystem;

// The lobby secret file is always read from the working folder; tests move
// into their temporary folder for as long as they need it.
class WorkingFolder {
public:
    // The old folder is saved in the initializer list, before the body changes folder. If the
    // change throws, the object was never built, so its destructor doesn't run and the process
    // stays where it was.
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    // The working folder belongs to the whole process, so leaving it changed would reach every
    // later test. The throwing form of the call is used in a destructor: if the old folder can't
    // be entered again, the program terminates.
    ~WorkingFolder() { fs::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path previous_;
};

// Copies by length, not up to a terminator, so zero bytes and bytes above 0x7f survive. The binary
// secret test depends on that.
net::Bytes bytes(std::string_view text) { return net::Bytes(text.begin(), text.end()); }

// Each test gets a new folder and an environment with nothing set. A test fills in the environment
// fields it needs first and then loads, because the loader reads both in one call.
class ServerSettingsTest : public ::testing::Test {
protected:
    // Stores the document under the file name the loader looks for, then loads from that folder.
    // Tests that call this several times rely on each write replacing the document before it.
    ServerSettings load(const std::string& document) {
        dir.write("quorel-server.json", document);
        return load_server_settings(environment, dir.path());
    }
    // Returns the text of the error that loading raises, so a whole message can be compared. The
    // helper needs its namespace here because this method has the same name and would otherwise
    // hide it.
    std::string error_of(const std::string& document) {
        return test::error_of([&] { load(document); });
    }

    test::TempDir dir;
    SettingsEnvironment environment;
    // 32 bytes is the shortest secret accepted; 31 is refused further down.
    const std::string secret32 = std::string(32, 's');
};

TEST_F(ServerSettingsTest, WithoutFileOrEnvironmentTheDefaultsHold) {
    const ServerSettings settings = load_server_settings(environment, dir.path());
    EXPECT_EQ(settings.name, "Quorel");
    EXPECT_EQ(settings.maxRooms, 16);
    EXPECT_FALSE(settings.adminOnGamePort);
    EXPECT_TRUE(settings.lobbySecret.empty());
    EXPECT_EQ(settings.collisionRoot, fs::path("assets-local/server-maps"));
    EXPECT_TRUE(settings.downloadContent);
    EXPECT_EQ(settings.maxLoadedMaps, 6u);
    EXPECT_EQ(settings.duelSceneUrl, "");
    EXPECT_FALSE(settings.arena.has_value());
}

TEST_F(ServerSettingsTest, AFolderThatIsNotThereMeansNoFile) {
    // The parent of this path is a regular file, so the system answers "not a directory" instead
    // of "no such file". The standard file system library reports both as not found, which leads
    // to the defaults.
    const fs::path through_a_file = dir.write("plain", "x") / "sub";
    EXPECT_EQ(load_server_settings(environment, through_a_file).name, "Quorel");
    EXPECT_EQ(load_server_settings(environment, dir.path() / "missing").maxRooms, 16);
}

// Not "missing" but an error of the question itself (a name the file system
// cannot hold): the existence check's own exception.
TEST_F(ServerSettingsTest, AnErrorWhileAskingForTheFileIsTheFileSystemsError) {
    // 300 characters is more than the 255 bytes that common Linux file systems allow for one name.
    EXPECT_THROW(load_server_settings(environment, dir.path() / std::string(300, 'n')), fs::filesystem_error);
}

TEST_F(ServerSettingsTest, EnvironmentSecretAndUpstreamApply) {
    environment.lobbySecret = secret32;
    // This one value has two effects: it becomes the collision root and it turns content downloads
    // off.
    environment.upstream = "/srv/maps";
    const ServerSettings settings = load_server_settings(environment, dir.path());
    EXPECT_EQ(settings.lobbySecret, bytes(secret32));
    EXPECT_EQ(settings.collisionRoot, fs::path("/srv/maps"));
    EXPECT_FALSE(settings.downloadContent);
}

TEST_F(ServerSettingsTest, EmptyEnvironmentValuesMeanNoSecretAndNoUpstream) {
    // These fields are set but empty, which is different from having no value. The loader must
    // treat them as absent: if the empty secret went on to the length check, it would be refused
    // instead of meaning "no lobby secret".
    environment.lobbySecret = "";
    environment.upstream = "";
    const ServerSettings settings = load_server_settings(environment, dir.path());
    EXPECT_TRUE(settings.lobbySecret.empty());
    EXPECT_TRUE(settings.downloadContent);
    EXPECT_EQ(settings.collisionRoot, fs::path("assets-local/server-maps"));
}

// The accepted range is 32 to 1024 bytes, both ends included: 31 and 1025 fail, 1024 passes. The
// message differs from the one for a secret file, so the wording tells which source was at fault.
TEST_F(ServerSettingsTest, ASecretFromTheEnvironmentIsHeldToTheSecretLengths) {
    environment.lobbySecret = std::string(31, 's');
    EXPECT_THROW_MESSAGE(load_server_settings(environment, dir.path()), std::runtime_error,
                         "Invalid lobby secret length");
    environment.lobbySecret = std::string(1025, 's');
    EXPECT_THROW_MESSAGE(load_server_settings(environment, dir.path()), std::runtime_error,
                         "Invalid lobby secret length");
    environment.lobbySecret = std::string(1024, 's');
    EXPECT_EQ(load_server_settings(environment, dir.path()).lobbySecret.size(), 1024u);
}

TEST_F(ServerSettingsTest, CollisionPathTurnsDownloadsBackOnForTheFilesFolder) {
    // On its own this would give the root "/srv/maps" with downloads off. The file is applied
    // after the environment, so its collisionPath replaces the root and also sets downloadContent
    // back to true.
    environment.upstream = "/srv/maps";
    const ServerSettings settings = load(R"({"collisionPath": "content/maps"})");
    EXPECT_EQ(settings.collisionRoot, fs::path("content/maps"));
    EXPECT_TRUE(settings.downloadContent);
}

TEST_F(ServerSettingsTest, EveryKeyOfTheFileApplies) {
    // The values differ from the defaults, so a key that was skipped would show. 1024 rooms and 10
    // loaded maps are the highest numbers allowed, and the unknown key with nested content must
    // not cause an error.
    const ServerSettings settings = load(R"({
        "name": "Practice West", "adminOnGamePort": true, "duelSceneUrl": "https://scenes.example/lists/",
        "maxRooms": 1024, "maxLoadedMaps": 10, "unknown": {"ignored": [1, 2]},
        "arena": {"map": "atrium", "capacity": 16}
    })");
    EXPECT_EQ(settings.name, "Practice West");
    EXPECT_TRUE(settings.adminOnGamePort);
    // One slash at the end has been removed from the URL in the file.
    EXPECT_EQ(settings.duelSceneUrl, "https://scenes.example/lists");
    EXPECT_EQ(settings.maxRooms, 1024);
    EXPECT_EQ(settings.maxLoadedMaps, 10u);
    ASSERT_TRUE(settings.arena.has_value());
    EXPECT_EQ(settings.arena->map, "atrium");
    EXPECT_EQ(settings.arena->capacity, 16u);
}

TEST_F(ServerSettingsTest, SecretFileReplacesTheEnvironmentsSecret) {
    // Both secrets have a valid length but differ in length and in content, so the result shows
    // which source won.
    environment.lobbySecret = std::string(40, 'e');
    dir.write("lobby.secret", std::string(48, 'f') + "\n");
    // This has to come before the load: the settings file is found through the path passed in, but
    // the secret file's bare name is looked up in the working folder.
    WorkingFolder here(dir.path());
    const ServerSettings settings = load(R"({"lobbySecretFile": "lobby.secret"})");
    EXPECT_EQ(settings.lobbySecret, bytes(std::string(48, 'f')));
}

TEST_F(ServerSettingsTest, AGoodSecretFileRescuesAShortEnvironmentSecret) {
    // Five bytes would be refused if this were the only secret. The load succeeds, so the length
    // check can't reject the environment's value before the file has had its chance to replace it.
    environment.lobbySecret = "short";
    dir.write("lobby.secret", secret32);
    WorkingFolder here(dir.path());
    EXPECT_EQ(load(R"({"lobbySecretFile": "lobby.secret"})").lobbySecret, bytes(secret32));
}

// The message is compared in full, so changing the wording of a refusal means changing this table
// too.
struct RefusalCase {
    const char* document;
    const char* message;
};

TEST_F(ServerSettingsTest, RefusalTexts) {
    const std::vector<RefusalCase> cases = {
        {R"({"name": ""})", "name must contain 1 to 80 UTF-8 bytes"},
        {R"({"name": "012345678901234567890123456789012345678901234567890123456789012345678901234567890"})",
         "name must contain 1 to 80 UTF-8 bytes"},
        {R"({"name": 5})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"adminOnGamePort": 1})", "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"duelSceneUrl": "http://scenes.example"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"duelSceneUrl": "https:/"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"duelSceneUrl": "https://scenes.example/?x"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"duelSceneUrl": "https://scenes.example/#x"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"duelSceneUrl": "https://scenes.example/\r"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"duelSceneUrl": "https://scenes\n.example"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"duelSceneUrl": "HTTPS://scenes.example"})", "duelSceneUrl must name an HTTPS directory"},
        {R"({"collisionPath": ""})", "collisionPath must name a directory"},
        {R"({"maxRooms": 0})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxRooms": 1025})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxRooms": -3})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxRooms": 16.0})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxRooms": "16"})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxRooms": true})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxRooms": 18446744073709551615})", "maxRooms must be an integer from 1 to 1024"},
        {R"({"maxLoadedMaps": 0})", "maxLoadedMaps must be an integer from 1 to 10"},
        {R"({"maxLoadedMaps": 11})", "maxLoadedMaps must be an integer from 1 to 10"},
        {R"({"maxLoadedMaps": 2.5})", "maxLoadedMaps must be an integer from 1 to 10"},
        {R"({"arena": []})", "arena must be an object"},
        {R"([1, 2])", "[json.exception.type_error.302] type must be object, but is array"},
        {R"({"lobbySecretFile": "../lobby.secret"})", "lobbySecretFile must name a file in the working folder"},
    };
    for (const RefusalCase& c : cases) {
        // Every row fails at the same source line, so the document is added to the failure output
        // to tell the rows apart.
        SCOPED_TRACE(c.document);
        EXPECT_EQ(error_of(c.document), c.message);
    }
}

// These values sit at the edge of what is allowed, next to refused ones: a name of 1 or 80 bytes
// against 0 or 81, and a count of 1 against 0. Together the two tests pin each limit from both
// sides.
TEST_F(ServerSettingsTest, AcceptedTwinsOfTheRefusals) {
    EXPECT_EQ(load(R"({"name": "Q"})").name, "Q");
    EXPECT_EQ(load(R"({"name": "01234567890123456789012345678901234567890123456789012345678901234567890123456789"})")
                  .name.size(),
              80u);
    EXPECT_EQ(load(R"({"maxRooms": 1})").maxRooms, 1);
    EXPECT_EQ(load(R"({"maxLoadedMaps": 1})").maxLoadedMaps, 1u);
    // Only a single slash is cut, not the whole run: "a//" becomes "a/".
    EXPECT_EQ(load(R"({"duelSceneUrl": "https://scenes.example/a//"})").duelSceneUrl, "https://scenes.example/a/");
    // An empty URL passes although it names no HTTPS directory; it equals the default.
    EXPECT_EQ(load(R"({"duelSceneUrl": ""})").duelSceneUrl, "");
}

TEST_F(ServerSettingsTest, TheNameIsCheckedAfterEveryOtherKey) {
    // Both keys are wrong; the other key's message wins because the name's
    // length check comes last.
    EXPECT_EQ(error_of(R"({"name": "", "maxLoadedMaps": 0})"), "maxLoadedMaps must be an integer from 1 to 10");
}

TEST_F(ServerSettingsTest, ABrokenFileFailsWithTheJsonLibrarysParseError) {
    const std::string message = error_of("{\"name\": \"Quorel\",}");
    // Only the start of the message is compared, because the rest carries the position and the
    // library's own wording.
    EXPECT_TRUE(message.starts_with("[json.exception.parse_error.101]")) << message;
}

// The order of the members matters. The folder must exist before the working folder can move into
// it, and destruction runs in reverse, so the process has left the folder before its TempDir is
// destroyed.
class LobbySecretFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    WorkingFolder here{dir.path()};
};

TEST_F(LobbySecretFileTest, OneLineEndIsRemovedAndTheRestIsTheSecretAsItIs) {
    // The two bytes \r\n count as one line end, so both go and 32 bytes remain.
    dir.write("crlf", std::string(32, 'a') + "\r\n");
    EXPECT_EQ(read_lobby_secret_file("crlf"), bytes(std::string(32, 'a')));
    dir.write("lf", std::string(33, 'b') + "\n");
    EXPECT_EQ(read_lobby_secret_file("lf").size(), 33u);
    // Only the last of the two line feeds is removed. The other belongs to the secret, which is
    // therefore 33 bytes long.
    dir.write("two-lf", std::string(32, 'c') + "\n\n");
    EXPECT_EQ(read_lobby_secret_file("two-lf"), bytes(std::string(32, 'c') + "\n"));
    // A carriage return without a line feed is not a line end and stays in the secret.
    dir.write("cr-only", std::string(32, 'd') + "\r");
    EXPECT_EQ(read_lobby_secret_file("cr-only"), bytes(std::string(32, 'd') + "\r"));
    // The explicit length 3 is needed because the text starts with a zero byte, at which a plain C
    // string would end. With the 29 bytes after it the secret is exactly 32 bytes, so losing even
    // one to trimming or text conversion would also break the length rule.
    const std::string binary = std::string("\0\xff ", 3) + std::string(29, '\x01');
    dir.write("binary", binary);
    EXPECT_EQ(read_lobby_secret_file("binary"), bytes(binary));
    dir.write("C:drive", std::string(32, 'e'));  // on Linux a plain name in the working folder
    EXPECT_EQ(read_lobby_secret_file("C:drive").size(), 32u);
}

TEST_F(LobbySecretFileTest, LengthLimits) {
    // Two limits work one after the other. The raw file may hold up to 1,026 bytes, which is the
    // longest secret plus \r\n; after the line end is removed, 32 to 1024 bytes must remain.
    dir.write("max", std::string(1024, 'x') + "\r\n");  // 1,026 bytes
    EXPECT_EQ(read_lobby_secret_file("max").size(), 1024u);
    dir.write("too-long", std::string(1025, 'x') + "\r\n");  // 1,027 bytes
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("too-long"), std::runtime_error, "Could not read lobby secret file");
    // 1025 bytes are within the raw limit, so the file is read, but there is no line end to remove
    // and the length check refuses it. That is why the message differs from the case above.
    dir.write("long-no-end", std::string(1025, 'x'));
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("long-no-end"), std::runtime_error, "Invalid lobby secret file length");
    dir.write("short", std::string(31, 'x'));
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("short"), std::runtime_error, "Invalid lobby secret file length");
    // The file has 32 bytes, but the line feed doesn't count towards the secret, which leaves 31.
    dir.write("short-lf", std::string(31, 'x') + "\n");
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("short-lf"), std::runtime_error, "Invalid lobby secret file length");
    dir.write("empty", "");
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("empty"), std::runtime_error, "Invalid lobby secret file length");
}

TEST_F(LobbySecretFileTest, OnlyABareFileNameOfTheWorkingFolderIsAccepted) {
    // This file exists and has a valid length, so its refusal below can only come from the form of
    // the name.
    dir.write("sub/secret", std::string(32, 'x'));
    // The last name holds a zero byte and needs its length of 7. If it were cut at the zero, it
    // would turn into the harmless-looking "se" and give a different error.
    const std::vector<std::string> refused = {
        "", ".", "..", "sub/secret", "./secret", "/etc/hostname", "secret/", std::string("se\0cret", 7),
    };
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW_MESSAGE(read_lobby_secret_file(name), std::runtime_error,
                             "lobbySecretFile must name a file in the working folder");
    }
}

TEST_F(LobbySecretFileTest, MissingFilesAndFoldersCannotBeRead) {
    // A folder's name passes the check for a bare name. It fails at the reading step, with the
    // same text as a missing file.
    fs::create_directories(dir.path() / "folder");
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("missing"), std::runtime_error, "Could not read lobby secret file");
    EXPECT_THROW_MESSAGE(read_lobby_secret_file("folder"), std::runtime_error, "Could not read lobby secret file");
}

struct ArenaCase {
    const char* block;
    const char* message;  // null: accepted
};

// Only the map is required. The mode is not a key of its own here but is derived from the weapon:
// "raider", the default, gives plain "duels", and the other weapons tried here are appended, as in
// "duels-melee".
TEST(ParseArenaSettings, DefaultsAndDerivedMode) {
    ArenaSettings arena = parse_arena_settings(nlohmann::json::parse(R"({"map": "bonsai"})"));
    EXPECT_EQ(arena.map, "bonsai");
    EXPECT_EQ(arena.weapon, "raider");
    EXPECT_EQ(arena.mode, "duels");
    EXPECT_EQ(arena.capacity, 8u);
    EXPECT_EQ(arena.seed, 0u);
    EXPECT_FALSE(arena.forceDefaultModel);
    EXPECT_FALSE(arena.abilities);
    EXPECT_TRUE(arena.allowedAgents.empty());
    EXPECT_FALSE(static_cast<bool>(arena.onResult));

    arena = parse_arena_settings(nlohmann::json::parse(
        R"({"map": "a-1", "weapon": "random-mid", "forceDefaultModel": true, "abilities": true,
            "allowedAgents": ["volt", "gale", "torch"], "capacity": 64, "seed": 99})"));
    EXPECT_EQ(arena.mode, "duels-random-mid");
    EXPECT_TRUE(arena.forceDefaultModel);
    EXPECT_TRUE(arena.abilities);
    // The agents keep the order in which the file lists them.
    EXPECT_EQ(arena.allowedAgents, (std::vector<std::string>{"volt", "gale", "torch"}));
    EXPECT_EQ(arena.capacity, 64u);
    EXPECT_EQ(arena.seed, 0u);  // never from the file

    EXPECT_EQ(parse_arena_settings(nlohmann::json::parse(R"({"map": "m", "weapon": "melee"})")).mode, "duels-melee");
}

TEST(ParseArenaSettings, RefusalsBesideTheirAcceptedTwins) {
    // Limits stand beside the nearest accepted value. A map name may have 32 characters (26
    // letters and 6 digits) but not 33; a weapon name may have 24 (a to x) but not 25. A hyphen is
    // refused in "ra-ider" and "random-late", while "random-early" and "random-end" pass, so the
    // random loadouts are matched as whole names. Abilities need at least one allowed agent, and
    // an empty list counts as none.
    const std::vector<ArenaCase> cases = {
        {R"("atrium")", "arena must be an object"},
        {R"({})", "arena.map must name a map"},
        {R"({"map": ""})", "arena.map must name a map"},
        {R"({"map": "Atrium"})", "arena.map must name a map"},
        {R"({"map": "at_rium"})", "arena.map must name a map"},
        {R"({"map": "abcdefghijklmnopqrstuvwxyz0123456"})", "arena.map must name a map"},
        {R"({"map": "abcdefghijklmnopqrstuvwxyz012345"})", nullptr},
        {R"({"map": 7})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"map": "m", "weapon": "Raider"})", "arena.weapon must name a loadout"},
        {R"({"map": "m", "weapon": ""})", "arena.weapon must name a loadout"},
        {R"({"map": "m", "weapon": "abcdefghijklmnopqrstuvwxy"})", "arena.weapon must name a loadout"},
        {R"({"map": "m", "weapon": "abcdefghijklmnopqrstuvwx"})", nullptr},
        {R"({"map": "m", "weapon": "ra-ider"})", "arena.weapon must name a loadout"},
        {R"({"map": "m", "weapon": "random-late"})", "arena.weapon must name a loadout"},
        {R"({"map": "m", "weapon": "random-early"})", nullptr},
        {R"({"map": "m", "weapon": "random-end"})", nullptr},
        {R"({"map": "m", "forceDefaultModel": "yes"})", "[json.exception.type_error.302] type must be boolean, but is string"},
        {R"({"map": "m", "allowedAgents": ["gale", "gale"]})", "Invalid or duplicate arena agent"},
        {R"({"map": "m", "allowedAgents": ["Gale"]})", "Invalid or duplicate arena agent"},
        {R"({"map": "m", "allowedAgents": ["none"]})", "Invalid or duplicate arena agent"},
        {R"({"map": "m", "allowedAgents": ["ghost"]})", "Invalid or duplicate arena agent"},
        {R"({"map": "m", "allowedAgents": [""]})", "Invalid or duplicate arena agent"},
        {R"({"map": "m", "allowedAgents": ["gale", "volt", "baron", "vesper", "prism", "torch"]})", nullptr},
        {R"({"map": "m", "allowedAgents": "gale"})", "[json.exception.type_error.302] type must be array, but is string"},
        {R"({"map": "m", "allowedAgents": [3]})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"map": "m", "abilities": true})", "Arena abilities require allowedAgents"},
        {R"({"map": "m", "abilities": true, "allowedAgents": []})", "Arena abilities require allowedAgents"},
        {R"({"map": "m", "abilities": true, "allowedAgents": ["prism"]})", nullptr},
        {R"({"map": "m", "capacity": 1})", "arena.capacity must be 2 to 64"},
        {R"({"map": "m", "capacity": 65})", "arena.capacity must be 2 to 64"},
        {R"({"map": "m", "capacity": 8.5})", "arena.capacity must be 2 to 64"},
        {R"({"map": "m", "capacity": "8"})", "arena.capacity must be 2 to 64"},
        {R"({"map": "m", "capacity": 2})", nullptr},
    };
    for (const ArenaCase& c : cases) {
        SCOPED_TRACE(c.block);
        // The block is parsed inside the lambda too, so a parse error would show up as text in the
        // comparison. Without an exception the helper returns "(no error)", which is what a null
        // message stands for.
        const std::string message = test::error_of([&] { parse_arena_settings(nlohmann::json::parse(c.block)); });
        EXPECT_EQ(message, c.message ? c.message : "(no error)");
    }
}

// The table above compares texts only; here the type counts. std::invalid_argument derives from
// std::logic_error, so code that catches std::runtime_error, as thrown for bad secrets, would not
// catch it.
TEST(ParseArenaSettings, AgentRulesAreInvalidArgumentErrors) {
    EXPECT_THROW(parse_arena_settings(nlohmann::json::parse(R"({"map": "m", "allowedAgents": ["x"]})")),
                 std::invalid_argument);
    EXPECT_THROW(parse_arena_settings(nlohmann::json::parse(R"({"map": "m", "abilities": true})")),
                 std::invalid_argument);
}

TEST(TakeSettingsEnvironment, ReadsBothVariablesAndTakesTheSecretOutOfTheEnvironment) {
    ::setenv("QUOREL_LOBBY_SECRET", "a-secret-that-no-child-may-see-0123456789", 1);
    ::setenv("QUOREL_UPSTREAM", "/srv/up", 1);
    const SettingsEnvironment environment = take_settings_environment();
    EXPECT_EQ(environment.lobbySecret, "a-secret-that-no-child-may-see-0123456789");
    EXPECT_EQ(environment.upstream, "/srv/up");
    // Taking the secret also unsets its variable, so processes started later don't inherit it. The
    // upstream variable is only read and stays, which is why the test removes it itself.
    EXPECT_EQ(std::getenv("QUOREL_LOBBY_SECRET"), nullptr);
    EXPECT_NE(std::getenv("QUOREL_UPSTREAM"), nullptr);
    ::unsetenv("QUOREL_UPSTREAM");

    // A second call finds no secret because the first one removed it. Callers must keep the first
    // result.
    const SettingsEnvironment unset = take_settings_environment();
    EXPECT_FALSE(unset.lobbySecret.has_value());
    EXPECT_FALSE(unset.upstream.has_value());

    ::setenv("QUOREL_LOBBY_SECRET", "", 1);
    // A variable set to nothing gives an empty string, not a missing value, and is still removed.
    EXPECT_EQ(take_settings_environment().lobbySecret, "");
    EXPECT_EQ(std::getenv("QUOREL_LOBBY_SECRET"), nullptr);
}

TEST(ExecutableFolder, IsTheFolderOfTheRunningProgram) {
    const fs::path folder = executable_folder();
    EXPECT_TRUE(folder.is_absolute());
    // This ties the test to the name of its own program: renaming the test binary from
    // "server_tests" makes it fail.
    EXPECT_TRUE(fs::exists(folder / "server_tests"));
    // The settings file is looked for beside the program, whatever the working folder is, unlike
    // the lobby secret file.
    EXPECT_EQ(settings_file_path(), folder / "quorel-server.json");
}

}  // namespace
}  // namespace qz::server
