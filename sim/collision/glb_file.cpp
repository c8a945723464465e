/*
 * Loads a GLB whole or only its leading JSON, and rewrites in memory a model whose accessor bounds
 * contain nulls. Both JSON paths rely on the same 20-byte prefix: the file tag at byte 0, the
 * first chunk's length at 12, its type tag at 16 and its text from 20. The file readers report
 * damage by throwing, while the in-memory rewrite answers "unchanged" for input it cannot take
 * apart. No state is kept between calls.
 */
#include "sim/collision/glb_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/json_parse.h"

namespace qz::sim {
namespace {

// Assembles the value lowest byte first, so it needs no alignment and does not depend on the
// host's byte order: 14 00 00 00 in hex reads as 20. The caller must have checked that four bytes
// are present.
std::uint32_t read_u32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_u32(std::vector<std::byte>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

bool has_tag(const std::byte* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

std::vector<std::byte> read_file_bytes(const std::filesystem::path& path) {
    const auto failure = [&] { return std::runtime_error("cannot read " + path.string()); };
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) throw failure();
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    if (!stream.is_open()) throw failure();
    // The stream was opened at its end, so the position is the file size. A failed query gives -1,
    // which the cast to size_t below would turn into a huge allocation.
    const std::streamoff size = stream.tellg();
    if (size < 0) throw failure();
    stream.seekg(0, std::ios::beg);
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    if (!stream.read(reinterpret_cast<char*>(bytes.data()), size)) throw failure();
    return bytes;
}

nlohmann::json read_glb_json_chunk(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::byte header[20];
    if (!stream.read(reinterpret_cast<char*>(header), sizeof header) || !has_tag(header, "glTF") ||
        !has_tag(header + 16, "JSON")) {
        throw std::runtime_error("Invalid GLB JSON header");
    }
    const std::uint64_t length = read_u32(header + 12);
    // The library's own overload names its failure "cannot get file size".
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(path, size_error);
    if (size_error) throw std::filesystem::filesystem_error("file_size", path, size_error);
    // The header read succeeded, so the size is at least 20 and the subtraction does not wrap.
    // Testing here keeps a small file with a huge stated length from causing a large allocation.
    if (size - 20 < length) throw std::runtime_error("GLB JSON extends past end of file");
    std::string text(static_cast<std::size_t>(length), '\0');
    if (!stream.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        throw std::runtime_error("Could not read GLB JSON");
    }
    return qz::parse_json(text);
}

std::pair<std::vector<std::byte>, bool> fix_glb_accessor_bounds(std::span<const std::byte> bytes) {
    const std::pair<std::vector<std::byte>, bool> unchanged{{}, false};
    if (bytes.size() < 20 || !has_tag(bytes.data(), "glTF") || !has_tag(bytes.data() + 16, "JSON")) return unchanged;
    const std::uint64_t length = read_u32(bytes.data() + 12);
    // The size was found to be at least 20 above, so this subtraction cannot wrap either.
    if (length > bytes.size() - 20) return unchanged;
    const auto* text = reinterpret_cast<const char*>(bytes.data() + 20);
    // A document nested too deeply is never re-packed: writing it would recurse once per level.
    nlohmann::json document = qz::parse_json_or_discard(std::string_view(text, static_cast<std::size_t>(length)));
    if (document.is_discarded() || !document.is_object()) return unchanged;
    const auto accessors = document.find("accessors");
    if (accessors == document.end() || !accessors->is_array()) return unchanged;

    bool changed = false;
    for (nlohmann::json& accessor : *accessors) {
        if (!accessor.is_object()) continue;
        for (const char* key : {"min", "max"}) {
            const auto bounds = accessor.find(key);
            if (bounds == accessor.end() || !bounds->is_array()) continue;
            bool has_null = false;
            for (const nlohmann::json& value : *bounds) has_null = has_null || value.is_null();
            if (has_null) {
                // The whole array goes, not just the null, since a shortened array would no longer
                // hold one value per component. The iterator is dead after this and is looked up
                // afresh for the next key.
                accessor.erase(bounds);
                changed = true;
            }
        }
    }
    if (!changed) return unchanged;

    std::string json_text = document.dump();
    // Rounds up to a multiple of 4: 21 gives 24 / 4 * 4 = 24, and 24 gives 27 / 4 * 4 = 24 and
    // stays as it is.
    json_text.resize((json_text.size() + 3) / 4 * 4, ' ');
    const std::uint64_t rest = bytes.size() - 20 - length;
    const std::uint64_t total = 20 + json_text.size() + rest;
    // The total goes into a 32-bit header field, so a larger one could not be written without
    // losing its upper bits.
    if (total > std::numeric_limits<std::uint32_t>::max()) return unchanged;

    std::vector<std::byte> out;
    out.reserve(static_cast<std::size_t>(total));
    for (const char c : std::string_view("glTF")) out.push_back(static_cast<std::byte>(c));
    put_u32(out, 2);
    put_u32(out, static_cast<std::uint32_t>(total));
    put_u32(out, static_cast<std::uint32_t>(json_text.size()));
    for (const char c : std::string_view("JSON")) out.push_back(static_cast<std::byte>(c));
    const auto* json_bytes = reinterpret_cast<const std::byte*>(json_text.data());
    out.insert(out.end(), json_bytes, json_bytes + json_text.size());
    // Whatever followed the old JSON text, such as the binary chunk, is copied with its own chunk
    // header intact.
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(20 + length), bytes.end());
    return {std::move(out), true};
}

}  // namespace qz::sim
