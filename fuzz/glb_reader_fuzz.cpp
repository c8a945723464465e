// Fuzzes the GLB reader and the collision import's readers on top of it.
//
// The first input byte picks the mode:
//   0: the rest is a whole GLB file;
//   1: the rest is the JSON chunk of a GLB whose BIN chunk holds real data
//      (plain floats and indices, meshopt vertex, index and sequence streams),
//      so that document mutations reach the decoders and the node walk;
//   2: a valid model with the compressed data of mode 1, one byte of which
//      (chosen by the next two input bytes) is replaced by the third.
// Every parse that succeeds is walked like a map load would walk it. The
// seeds in fuzz/seeds/glb_reader/ (tools/glb_fuzz_seeds.cpp) are mode-0 models
// of our own, as the tests' builder and gltfpack write them; the scripted
// runs read inputs up to 64 KiB, so deep or wide documents can be reached.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include "common/json_parse.h"
#include "gltf/accessor_reader.h"
#include "gltf/glb_reader.h"
#include "sim/collision/glb_file.h"
#include "sim/collision/glb_geometry.h"
#include "sim/collision/glb_node_walk.h"

namespace {

using nlohmann::json;

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string wrap(const std::string& json_text, const std::string& bin) {
    std::string out = "glTF";
    put_u32(out, 2);
    put_u32(out, static_cast<std::uint32_t>(20 + json_text.size() + (bin.empty() ? 0 : 8 + bin.size())));
    put_u32(out, static_cast<std::uint32_t>(json_text.size()));
    out += "JSON";
    out += json_text;
    if (!bin.empty()) {
        put_u32(out, static_cast<std::uint32_t>(bin.size()));
        out.append("BIN\0", 4);
        out += bin;
    }
    return out;
}

struct Sample {
    std::string bin;
    json document;
};

void append(std::string& bin, const void* data, std::size_t size, json& views, json view) {
    while (bin.size() % 4 != 0) bin.push_back('\0');
    if (view["buffer"] == 0) {
        view["byteOffset"] = bin.size();
    } else {
        view["extensions"]["EXT_meshopt_compression"]["byteOffset"] = bin.size();
    }
    bin.append(static_cast<const char*>(data), size);
    views.push_back(std::move(view));
}

const Sample& sample() {
    static const Sample value = [] {
        Sample s;
        const float positions[] = {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 2, 1, 2, 3, 1, 3};
        const std::uint32_t indices[] = {0, 1, 2, 0, 2, 3, 3, 2, 4, 4, 2, 5};
        json views = json::array();
        append(s.bin, positions, sizeof positions, views, {{"buffer", 0}, {"byteLength", sizeof positions}, {"byteStride", 12}});
        append(s.bin, indices, sizeof indices, views, {{"buffer", 0}, {"byteLength", sizeof indices}});
        std::vector<unsigned char> v(meshopt_encodeVertexBufferBound(6, 12));
        v.resize(meshopt_encodeVertexBuffer(v.data(), v.size(), positions, 6, 12));
        append(s.bin, v.data(), v.size(), views,
               {{"buffer", 1}, {"byteLength", sizeof positions}, {"byteStride", 12},
                {"extensions", {{"EXT_meshopt_compression", {{"buffer", 0}, {"byteLength", v.size()}, {"byteStride", 12},
                                                             {"count", 6}, {"mode", "ATTRIBUTES"}}}}}});
        std::vector<unsigned char> t(meshopt_encodeIndexBufferBound(12, 6));
        t.resize(meshopt_encodeIndexBuffer(t.data(), t.size(), indices, 12));
        append(s.bin, t.data(), t.size(), views,
               {{"buffer", 1}, {"byteLength", 24},
                {"extensions", {{"EXT_meshopt_compression", {{"buffer", 0}, {"byteLength", t.size()}, {"byteStride", 2},
                                                             {"count", 12}, {"mode", "TRIANGLES"}}}}}});
        std::vector<unsigned char> q(meshopt_encodeIndexSequenceBound(12, 6));
        q.resize(meshopt_encodeIndexSequence(q.data(), q.size(), indices, 12));
        append(s.bin, q.data(), q.size(), views,
               {{"buffer", 1}, {"byteLength", 48},
                {"extensions", {{"EXT_meshopt_compression", {{"buffer", 0}, {"byteLength", q.size()}, {"byteStride", 4},
                                                             {"count", 12}, {"mode", "INDICES"}, {"filter", "EXPONENTIAL"}}}}}});
        while (s.bin.size() % 4 != 0) s.bin.push_back('\0');
        s.document = {
            {"asset", {{"version", "2.0"}}},
            {"extensionsRequired", {"EXT_meshopt_compression"}},
            {"buffers", {{{"byteLength", s.bin.size()}},
                         {{"byteLength", 256}, {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}}}},
            {"bufferViews", views},
            {"accessors",
             {{{"bufferView", 0}, {"componentType", 5126}, {"count", 6}, {"type", "VEC3"}},
              {{"bufferView", 1}, {"componentType", 5125}, {"count", 12}, {"type", "SCALAR"}},
              {{"bufferView", 2}, {"componentType", 5126}, {"count", 6}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {3, 1, 3}}},
              {{"bufferView", 3}, {"componentType", 5123}, {"count", 12}, {"type", "SCALAR"}},
              {{"bufferView", 4}, {"componentType", 5125}, {"count", 12}, {"type", "SCALAR"}}}},
            {"meshes",
             {{{"name", "Plain"}, {"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}},
              {{"name", "Packed"},
               {"primitives", {{{"attributes", {{"POSITION", 2}}}, {"indices", 3}}, {{"attributes", {{"POSITION", 2}}}, {"indices", 4}}}}}}},
            {"nodes",
             {{{"name", "Root#A"}, {"mesh", 0}, {"children", {1, 1}}, {"scale", {-1, 1, 1}}},
              {{"name", "Child"}, {"mesh", 1}, {"translation", {0, 2, 0}}}}},
            {"scenes", {{{"nodes", {0}}}}},
            {"scene", 0}};
        return s;
    }();
    return value;
}

void exercise(const std::string& glb) {
    const auto bytes = std::span(reinterpret_cast<const std::byte*>(glb.data()), glb.size());
    (void)qz::sim::fix_glb_accessor_bounds(bytes);
    qz::gltf::LoadResult result = qz::gltf::load_glb(bytes);
    if (result.error != qz::gltf::Error::none) {
        const auto [repacked, changed] = qz::sim::fix_glb_accessor_bounds(bytes);
        if (!changed) return;
        result = qz::gltf::load_glb(repacked);
        if (result.error != qz::gltf::Error::none) return;
    }
    const qz::gltf::Asset& asset = result.asset;

    // Every accessor through the validating readers.
    qz::sim::BufferViewCache cache = qz::sim::make_buffer_view_cache(asset);
    for (const qz::gltf::Accessor& accessor : asset.accessors) {
        try {
            qz::sim::validate_glb_accessor(asset, accessor, cache);
            std::vector<float> out(static_cast<std::size_t>(accessor.count) * qz::gltf::component_count(accessor.type));
            qz::gltf::read_accessor_floats(asset, accessor,
                                           [&](std::size_t view) { return qz::sim::buffer_view_bytes(cache, asset, view); },
                                           out);
        } catch (const std::exception&) {
        }
    }

    // The whole walk, with the document as stored, read as the map load reads it.
    std::uint32_t length = 0;
    std::memcpy(&length, glb.data() + 12, 4);
    const json document = qz::parse_json_or_discard(std::string_view(glb).substr(20, length));
    if (document.is_discarded()) return;
    static const qz::sim::NameSet no_collision = {"Root"};
    static const qz::sim::NameSet cables = {"Cable"};
    static const qz::sim::DecorCollisionRules decor = [] {
        qz::sim::DecorCollisionRules rules;
        rules.ignorePawnBases = {"Root"};
        return rules;
    }();
    try {
        qz::sim::build_glb_collision_triangles(asset, document, no_collision, cables, &decor);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: exercise(rest); break;
        case 1: exercise(wrap(rest, sample().bin)); break;
        case 2: {
            std::string glb = wrap(sample().document.dump(), sample().bin);
            if (rest.size() >= 3) {
                const std::size_t at = (static_cast<std::uint8_t>(rest[0]) | (static_cast<std::uint8_t>(rest[1]) << 8)) % glb.size();
                glb[at] = rest[2];
            }
            exercise(glb);
            break;
        }
    }
    return 0;
}
