/*
 * Starts a server process in a working folder of its own and gives tests the means to drive and
 * watch it. The constructor writes the secret, the settings and any changed duel rules first, then
 * starts the process and takes its two ports from the ready lines. Room requests and tickets are
 * made with the same secret that went into the folder. What the server does is then observed
 * through its replies, its record files, /proc and its collected output. output_lines does not
 * read the pipes itself, so read_output or wait_for_error has to run before it can see new lines.
 */
#include "tests/support/lobby_server.h"

#include <arpa/inet.h>
#include <signal.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/json_file.h"
#include "net/secure_random.h"
#include "net/udp_socket.h"
#include "server/hex_id.h"
#include "server/status_query.h"
#include "tests/support/loaded_map.h"

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The source tree as the build names it. The sample maps and bot ranks come from here, so changes
// that a test makes in a server's working folder do not reach them.
const fs::path kSource = QZ_SOURCE_DIR;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    // Reads up to end of file instead of asking for the size first, because files under /proc
    // report a size of 0.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty file gives no records. A last line without a line feed throws, since it may be a record
// still being written.
std::vector<nlohmann::json> json_lines(const fs::path& path) {
    const std::string text = file_text(path);
    if (!text.empty() && text.back() != '\n') throw std::runtime_error(path.string() + " ends inside a line");
    std::vector<nlohmann::json> lines;
    // Each step takes the text between start and the next line feed: "{}\n{}\n" gives lines at 0
    // and 3, and the search from 6 ends the loop.
    for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        nlohmann::json line = nlohmann::json::parse(text.substr(start, lf - start), nullptr, false);
        // Parsing runs with exceptions off, so bad JSON and blank lines come back as a discarded
        // value, which is not an object and ends up here too.
        if (!line.is_object()) throw std::runtime_error(path.string() + " holds a line that is not a JSON object");
        lines.push_back(std::move(line));
    }
    return lines;
}

// A secret of printable bytes, so that the file is a plain text file.
net::Bytes make_secret() {
    net::Bytes16 a{};
    net::Bytes16 b{};
    net::random_id(a);
    net::random_id(b);
    const std::string text = server::hex_id(a) + server::hex_id(b);  // 64 bytes
    // The key is the hex text itself, not the bytes it encodes, so it matches what the constructor
    // writes to the file.
    return net::Bytes(text.begin(), text.end());
}

}  // namespace

// The address is converted to network byte order; the port is passed on as given.
net::UdpEndpoint loopback_endpoint(std::uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

LobbyServer::LobbyServer(const LobbyServerOptions& options) : secret_(make_secret()) {
    // The line feed is only in the file; secret_ does not hold it.
    folder_.write("lobby.secret", std::string(secret_.begin(), secret_.end()) + "\n");
    nlohmann::json settings = options.settings;
    // Set after the caller's settings are copied, so these two keys win over the same keys in
    // options.settings.
    settings["lobbySecretFile"] = "lobby.secret";
    settings["maxRooms"] = options.max_rooms;
    folder_.write_settings(settings.dump());
    if (options.scene_limit || options.result_seconds) {
        const fs::path duels = folder_.path() / "data" / "rulesets" / "duels.json";
        // Starts from the folder's copy of the rules, so that every key not replaced below keeps
        // its value.
        nlohmann::json rules = read_json_file(duels);
        if (options.scene_limit) rules["sceneLimit"] = *options.scene_limit;
        if (options.result_seconds) rules["resultSeconds"] = *options.result_seconds;
        folder_.write("data/rulesets/duels.json", rules.dump(2) + "\n");
    }
    // Runs after all the files above are written, so it can change any of them, and before the
    // process exists to read them.
    if (options.prepare) options.prepare(folder_);

    // Port 0 lets the system choose, so servers can run side by side; the real ports are known
    // only from the ready lines.
    std::vector<std::string> arguments{"--loopback", "--port", "0"};
    if (options.profile_room_ticks) arguments.emplace_back("--profile-room-ticks");
    process_ = std::make_unique<ServerProcess>(folder_, arguments, options.environment);
    admin_ = loopback_endpoint(process_->wait_for_port("Quorel room admin ready on UDP port "));
    game_ = loopback_endpoint(process_->wait_for_port("Quorel server ready on UDP port "));
    lobby_ = std::make_unique<TestLobbyBackend>(secret_, admin_);
}

// Members go in reverse order of declaration: the backend first, then the process, and the working
// folder last, after the process that runs in it.
LobbyServer::~LobbyServer() = default;

std::optional<LobbyReply> LobbyServer::create_room(const LobbyCreate& create, std::chrono::milliseconds patience) {
    // One backend attempt waits about 60 ms for an answer; a map load takes
    // a few hundred.
    const int attempts = std::max(1, static_cast<int>(patience.count() / 100));
    // With this 40 ms pause an attempt comes to about 100 ms, hence the division above: a patience
    // of 20 s gives 200 attempts, and anything under 100 ms still gives one.
    return lobby_->create_room(create, attempts, [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
}

std::optional<net::Bytes16> LobbyServer::create_room_id(const LobbyCreate& create,
                                                        std::chrono::milliseconds patience) {
    const std::optional<LobbyReply> reply = create_room(create, patience);
    if (!reply || reply->kind != net::kind_byte(net::MessageKind::RoomCreated)) return std::nullopt;
    const net::Bytes16 id = reply->id();
    // LobbyReply::id() returns zeros for a body that is not 16 bytes long, so this also turns away
    // a reply of the wrong length.
    if (id == net::Bytes16{}) return std::nullopt;
    return id;
}

net::RoomTicket LobbyServer::mint_ticket(const net::Bytes16& room_id, std::chrono::seconds lifetime) const {
    net::RoomTicket ticket{};
    ticket.room_id = room_id;
    net::random_id(ticket.ticket_id);
    ticket.expiry = static_cast<std::uint64_t>(server::unix_seconds() + lifetime.count());
    // Computed last because room_token takes the ticket itself: the room, ticket id and expiry
    // must be in place first. A test that alters a field afterwards has a token made for the old
    // values.
    ticket.room_token = net::room_token(secret_, ticket);
    return ticket;
}

// Uses a fresh socket for each call, so a late answer to an earlier query cannot be taken for this
// one. With a wait of zero nothing is sent.
std::optional<nlohmann::json> LobbyServer::query_status(std::chrono::milliseconds wait) const {
    net::UdpSocket socket = net::UdpSocket::open();
    socket.bind_port(0, true);
    const std::array<std::uint8_t, server::kStatusQuerySize> query = server::status_query_datagram();
    std::array<std::uint8_t, 2'048> buffer{};
    const Clock::time_point until = Clock::now() + wait;
    // Asked again every 100 ms: a loaded server's socket may have dropped it.
    Clock::time_point next_ask = Clock::now();
    while (Clock::now() < until) {
        if (Clock::now() >= next_ask) {
            socket.send(game_, query);
            next_ask += std::chrono::milliseconds(100);
        }
        net::UdpEndpoint from;
        const net::UdpReceived got = socket.receive(buffer, from);
        // Datagrams from any other endpoint are passed over, and so is a reply that does not parse
        // to an object; the loop goes on until the time is up.
        if (got.received && got.data != nullptr && from == game_) {
            nlohmann::json reply =
                nlohmann::json::parse(std::string(reinterpret_cast<const char*>(got.data), got.length), nullptr, false);
            if (reply.is_object()) return reply;
        }
        // Pauses only when nothing had arrived, so queued datagrams are taken without delay.
        if (!got.received) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

std::vector<nlohmann::json> LobbyServer::records(const fs::path& relative) const {
    return json_lines(folder_.path() / relative);
}

// Lines keep their order within a file, but the files come in whatever order the directory lists
// them. A missing folder means no records.
std::vector<nlohmann::json> LobbyServer::movement_log_records() const {
    std::vector<nlohmann::json> all;
    const fs::path folder = folder_.path() / "movement-logs";
    if (!fs::exists(folder)) return all;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        for (nlohmann::json& line : json_lines(entry.path())) all.push_back(std::move(line));
    }
    return all;
}

std::uint64_t LobbyServer::resident_kib() const {
    std::istringstream status(file_text("/proc/" + std::to_string(pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:   51200 kB": stoull skips the blanks after the six-character
        // label and stops at the unit.
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

std::uint64_t LobbyServer::tick_thread_cpu_ns() const {
    // The first field of schedstat is the time the thread ran, in ns; the
    // tick loop runs on the main thread, whose id is the process id.
    const std::string id = std::to_string(pid());
    // The figure is a running total, so the cost of a stretch of work is the difference between
    // two calls.
    std::istringstream stat(file_text("/proc/" + id + "/task/" + id + "/schedstat"));
    std::uint64_t ran = 0;
    stat >> ran;
    return ran;
}

std::uint64_t LobbyServer::socket_drops(std::uint16_t port) const {
    // Lines of /proc/net/udp: "sl local rem st tx:rx tr:when retrnsmt uid
    // timeout inode ref pointer drops", local as hex address:port. Both
    // sockets are bound to 127.0.0.1.
    char local[32];
    // The kernel prints the address as a little-endian word and the port as four upper-case hex
    // digits, so port 5000 is looked for as "0100007F:1388".
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(file_text("/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address;
        fields >> slot >> address;
        if (address != local) continue;
        std::string field, last;
        while (fields >> field) last = field;
        // Drops are the last column, so reading to the end of the row avoids counting the fields
        // before it. A port with no row gives 0, the same as a socket without drops.
        return std::stoull(last);
    }
    return 0;
}

void LobbyServer::read_output(std::chrono::milliseconds wait) {
    // No line starts with a line feed: this only pumps the pipes.
    process_->wait_for_line("\n", wait);
}

bool LobbyServer::wait_for_error(std::string_view text, std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    for (;;) {
        // Looks before checking the clock, so text already collected is found even with a time-out
        // of zero. The search covers all of standard error so far, including text from before this
        // call.
        if (process_->err().find(text) != std::string::npos) return true;
        if (Clock::now() >= until) return false;
        read_output(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> LobbyServer::output_lines(std::string_view prefix, std::size_t& offset) const {
    const std::string& out = process_->out();
    std::vector<std::string> lines;
    // The offset moves past every complete line, matching or not, so callers looking for different
    // prefixes need an offset each. An unfinished line stays for the next call: with "a\nb" the
    // offset stops at 2.
    for (std::size_t lf; (lf = out.find('\n', offset)) != std::string::npos; offset = lf + 1) {
        if (std::string_view(out).substr(offset, lf - offset).starts_with(prefix)) {
            lines.push_back(out.substr(offset, lf - offset));
        }
    }
    return lines;
}

int LobbyServer::stop(std::chrono::milliseconds timeout) {
    process_->send_signal(SIGTERM);
    return process_->wait_exit(timeout);
}

CollisionLookup sample_collision() {
    static std::once_flag once;
    static const net::MovementMap* atrium = nullptr;
    static const net::MovementMap* bonsai = nullptr;
    // The maps are never freed, so the pointers handed out by the lookup stay valid until the
    // process ends, whichever thread uses them.
    std::call_once(once, [] {
        const fs::path maps = kSource / "assets-local" / "server-maps";
        atrium = new net::MovementMap(load_map(maps / "atrium" / "atrium.collision.json"));
        bonsai = new net::MovementMap(load_map(maps / "bonsai" / "bonsai.collision.json"));
    });
    return [](std::string_view map) -> const sim::ProjectileBvh* {
        if (map == "atrium") return &atrium->projectile_bvh;
        if (map == "bonsai") return &bonsai->projectile_bvh;
        return nullptr;
    };
}

net::BotProfile sample_bot_profile(std::string_view rank) {
    return net::load_bot_profile(rank, kSource / "data" / "duels" / "bot-ranks.json");
}

}  // namespace qz::test
