/*
 * Turns the sidecar's JSON into surface classes after checking that it belongs to the loaded
 * model. The cheap identity checks come first and answer a mismatch with an empty list, while a
 * damaged run table throws from decode_surface_runs. The walk table is decoded last, so its
 * classes are returned only once the projectile and cable parts have passed.
 */
#include "sim/collision/surfaces_sidecar.h"

#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "common/json_file.h"

namespace qz::sim {
namespace {

// Every trailing "=" is padding; one anywhere else is refused.
std::vector<std::uint8_t> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<std::uint8_t> bytes;
    if (!base64_decode_into(text, bytes)) throw std::runtime_error("Invalid encoded surface table");
    return bytes;
}

bool is_class_entry(const nlohmann::json& value) {
    // Unsigned values are tested first, so that one too large for a signed 64-bit integer is not
    // converted to it. Floating-point numbers such as 3.0 are refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 7;
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= 0 && number <= 7;
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> decode_surface_runs(const nlohmann::json& table, std::size_t expected_count) {
    if (table.at("tris") != nlohmann::json(expected_count)) throw std::runtime_error("Stale collision surface count");
    const auto bytes = decode_base64(table.at("runs").get_ref<const std::string&>());

    std::vector<std::uint8_t> classes;
    classes.reserve(expected_count);
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::uint64_t length = 0;
        unsigned shift = 0;
        while (true) {
            // Six bytes at most are read, at shifts 0 to 35, so the shift below stays inside 64
            // bits.
            if (at == bytes.size() || shift > 35) throw std::runtime_error("Malformed surface run length");
            const std::uint8_t byte = bytes[at++];
            // Seven bits a byte, lowest first; a set high bit means more follow. Bytes AC 02 03
            // give 44 + 2 * 128 = 300, then class 3 for 300 triangles.
            length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            shift += 7;
            if (byte < 0x80) break;
        }
        // The size never exceeds expected_count, so the subtraction cannot wrap. A run of length
        // zero passes and adds nothing.
        if (at == bytes.size() || bytes[at] > 7 || length > expected_count - classes.size()) {
            throw std::runtime_error("Invalid surface run");
        }
        classes.insert(classes.end(), static_cast<std::size_t>(length), bytes[at++]);
    }
    if (classes.size() < expected_count) throw std::runtime_error("Surface runs do not cover art mesh");
    return classes;
}

std::vector<std::uint8_t> read_surfaces_sidecar(const std::filesystem::path& path,
                                                const nlohmann::json& collision_sidecar,
                                                std::size_t art_triangle_count, std::size_t cable_triangle_count) {
    const nlohmann::json document = read_json_file(path);
    if (document.at("v") != 1) return {};
    if (document.at("map") != collision_sidecar.at("map")) return {};

    const nlohmann::json& projectile = document.at("projectile");
    std::uint64_t expected = 0;
    const auto sets = collision_sidecar.find("sets");
    if (sets != collision_sidecar.end() && sets->is_object() && sets->contains("projectile")) {
        expected = sets->at("projectile").at("count").get<std::uint64_t>();
    }
    if (!projectile.is_array() || projectile.size() != expected) return {};
    for (const auto& entry : projectile) {
        if (!is_class_entry(entry)) return {};
    }

    const auto cable = document.find("cable");
    if (cable != document.end() && !cable->is_null()) {
        // Decoded for its checks alone: the classes are dropped, but a bad cable table still
        // rejects the whole sidecar.
        decode_surface_runs(*cable, cable_triangle_count);
    } else if (cable_triangle_count != 0) {
        return {};
    }
    return decode_surface_runs(document.at("walk"), art_triangle_count);
}

}  // namespace qz::sim
