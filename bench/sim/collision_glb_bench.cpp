// load_collision_glb on a generated meshopt-compressed map model of about
// 30 MB: 225 terrain meshes (positions, normals, texture coordinates, as an
// exporter writes them) of 12,800 triangles each, 2.88 million triangles in
// all, and 20 more nodes instancing meshes already used. Reports the time per
// load and the heap bytes the load had live at its peak.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include "sim/collision/collision_glb.h"

namespace {

// Writes a large compressed glTF model to a temporary folder, loads it repeatedly with
// load_collision_glb, and reports the time with file size, triangle, allocation and peak heap
// counts. The replaced operator new and delete keep running totals for the whole program, and the
// benchmark takes differences around each load. The model is assembled in memory: Writer encodes
// each vertex or index stream and records its buffer view, write_model refers to those by index
// from accessors, and the JSON is made last, once the binary sizes are final.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
std::atomic<std::int64_t> allocations{0};

// Uses the block's usable size, not the requested one, because an unsized delete can ask for the
// same figure again and the two then cancel exactly.
void note_allocation(void* p) {
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop retries until this total is stored or another
    // thread has stored one at least as high.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The default array forms call these single-object ones, so arrays are counted too. Direct malloc
// calls and over-aligned allocations are outside the totals.
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read while the block is still allocated, hence before free.
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using nlohmann::json;

// Must stay at 20 or more, as the extra nodes refer to meshes 0 to 19.
constexpr std::size_t mesh_count = 225;
constexpr std::size_t cells = 80;  // per side: 12,800 triangles per mesh

// A xorshift generator, so the start state must not be zero: zero would reproduce itself for ever.
// The fixed seed gives the same sequence on each run.
struct Random {
    std::uint64_t state;
    float next() {  // in [0, 1)
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Keeps the top 24 bits, which a float holds exactly; the largest result is (2^24 - 1) /
        // 2^24, still below 1.
        return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
    }
};

// Buffer 0 is bin, the compressed bytes in the file. Buffer 1 is a placeholder whose length grows
// in fallback by the decoded sizes, and no bytes are written for it.
struct Writer {
    std::string bin;
    json views = json::array();
    std::uint64_t fallback = 0;

    std::size_t compressed(const std::vector<unsigned char>& data, std::size_t decoded, std::size_t stride,
                           std::size_t count, const char* mode, const char* filter) {
        while (bin.size() % 4 != 0) bin.push_back('\0');
        json extension = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", data.size()},
                          {"byteStride", stride}, {"count", count}, {"mode", mode}};
        if (filter != nullptr) extension["filter"] = filter;
        bin.append(reinterpret_cast<const char*>(data.data()), data.size());
        json view = {{"buffer", 1}, {"byteOffset", fallback}, {"byteLength", decoded},
                     {"extensions", {{"EXT_meshopt_compression", extension}}}};
        // glTF allows a stride on vertex data but not on index data. The string wrapper compares
        // the text, not the pointers.
        if (std::string(mode) == "ATTRIBUTES") view["byteStride"] = stride;
        fallback += (decoded + 3) / 4 * 4;
        views.push_back(view);
        return views.size() - 1;
    }
    std::size_t vertices(const void* data, std::size_t count, std::size_t stride, const char* filter = nullptr) {
        // The encoder needs room for its worst case; the second resize cuts the buffer to the
        // bytes written.
        std::vector<unsigned char> out(meshopt_encodeVertexBufferBound(count, stride));
        out.resize(meshopt_encodeVertexBuffer(out.data(), out.size(), data, count, stride));
        return compressed(out, count * stride, stride, count, "ATTRIBUTES", filter);
    }
    std::size_t triangles(const std::vector<std::uint32_t>& indices, std::size_t vertex_count) {
        std::vector<unsigned char> out(meshopt_encodeIndexBufferBound(indices.size(), vertex_count));
        out.resize(meshopt_encodeIndexBuffer(out.data(), out.size(), indices.data(), indices.size()));
        return compressed(out, indices.size() * 4, 4, indices.size(), "TRIANGLES", nullptr);
    }
};

void put_u32(std::string& out, std::uint32_t value) {
    // Lowest byte first, as GLB requires, whatever the host's byte order: 28 gives 1C 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes the model and its sidecar into `folder`; returns the sidecar path.
std::filesystem::path write_model(const std::filesystem::path& folder) {
    Writer writer;
    json accessors = json::array();
    json meshes = json::array();
    json nodes = json::array();
    Random random{0x9E3779B97F4A7C15ull};
    const std::size_t side = cells + 1;
    std::vector<std::uint32_t> indices;
    for (std::size_t z = 0; z < cells; ++z) {
        for (std::size_t x = 0; x < cells; ++x) {
            // With 81 vertices a side, the first cell has a = 0 and c = 81 and yields triangles 0,
            // 81, 1 and 1, 81, 82, both facing up.
            const auto a = static_cast<std::uint32_t>(z * side + x);
            const auto c = static_cast<std::uint32_t>(a + side);
            indices.insert(indices.end(), {a, c, a + 1, a + 1, c, c + 1});
        }
    }
    std::vector<std::uint32_t> remap(side * side);
    for (std::size_t m = 0; m < mesh_count; ++m) {
        std::vector<float> positions;
        std::vector<std::int8_t> normals;
        std::vector<float> uvs;
        for (std::size_t z = 0; z < side; ++z) {
            for (std::size_t x = 0; x < side; ++x) {
                positions.push_back(static_cast<float>(x) * 0.5f + random.next() * 0.1f);
                // Adding m shifts the wave, so neighbouring meshes differ in shape. Heights run
                // from -2 to 2.05 and stay inside the bounds of 2.1 declared in the accessor.
                positions.push_back(std::sin(static_cast<float>(x + m) * 0.3f) * 2.0f + random.next() * 0.05f);
                positions.push_back(static_cast<float>(z) * 0.5f + random.next() * 0.1f);
                normals.insert(normals.end(), {static_cast<std::int8_t>(random.next() * 40 - 20), 127,
                                               static_cast<std::int8_t>(random.next() * 40 - 20), 0});
                uvs.push_back(random.next());
                uvs.push_back(random.next());
            }
        }
        // As an exporter would: vertex cache and fetch order first.
        std::vector<std::uint32_t> optimized(indices.size());
        meshopt_optimizeVertexCache(optimized.data(), indices.data(), indices.size(), side * side);
        // Numbers vertices in order of first use. The indices and all three vertex streams must go
        // through this same table, or positions, normals and texture coordinates would no longer
        // belong together.
        const std::size_t vertex_count = meshopt_optimizeVertexFetchRemap(remap.data(), optimized.data(),
                                                                          optimized.size(), side * side);
        meshopt_remapIndexBuffer(optimized.data(), optimized.data(), optimized.size(), remap.data());
        meshopt_remapVertexBuffer(positions.data(), positions.data(), side * side, 12, remap.data());
        meshopt_remapVertexBuffer(normals.data(), normals.data(), side * side, 4, remap.data());
        meshopt_remapVertexBuffer(uvs.data(), uvs.data(), side * side, 8, remap.data());

        // Read before the four pushes, so base to base + 3 are this mesh's positions, normals,
        // texture coordinates and indices; mesh 2 starts at 8.
        const std::size_t base = accessors.size();
        accessors.push_back({{"bufferView", writer.vertices(positions.data(), vertex_count, 12)},
                             {"componentType", 5126}, {"count", vertex_count}, {"type", "VEC3"},
                             {"min", {0, -2.1, 0}}, {"max", {40.1, 2.1, 40.1}}});
        accessors.push_back({{"bufferView", writer.vertices(normals.data(), vertex_count, 4, "OCTAHEDRAL")},
                             {"componentType", 5120}, {"normalized", true}, {"count", vertex_count}, {"type", "VEC4"}});
        accessors.push_back({{"bufferView", writer.vertices(uvs.data(), vertex_count, 8)},
                             {"componentType", 5126}, {"count", vertex_count}, {"type", "VEC2"}});
        accessors.push_back({{"bufferView", writer.triangles(optimized, vertex_count)},
                             {"componentType", 5125}, {"count", optimized.size()}, {"type", "SCALAR"}});
        meshes.push_back({{"name", "Terrain_" + std::to_string(m)},
                          {"primitives",
                           {{{"attributes", {{"POSITION", base}, {"NORMAL", base + 1}, {"TEXCOORD_0", base + 2}}},
                             {"indices", base + 3}}}}});
        // Tiles stand 20 to a row and 40 apart: mesh 21 goes to x = 40, y = 0, z = 40.
        nodes.push_back({{"name", "Terrain_" + std::to_string(m) + "__c" + std::to_string(m) + "#t"},
                         {"mesh", m},
                         {"translation", {static_cast<double>(m % 20) * 40, static_cast<double>(m % 7) * 0.5,
                                          static_cast<double>(m / 20) * 40}}});
    }
    for (std::size_t i = 0; i < 20; ++i) {
        // The quaternion is (0, sin 22.5, 0, cos 22.5) in degrees, a turn of 45 degrees about the
        // y axis, so placing these instances takes more than a shift.
        nodes.push_back({{"name", "Copy_" + std::to_string(i) + "#t"}, {"mesh", i}, {"translation", {0, 10, 0}},
                         {"rotation", {0, 0.38268343236508984, 0, 0.9238795325112867}}});
    }
    json roots = json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) roots.push_back(i);
    while (writer.bin.size() % 4 != 0) writer.bin.push_back('\0');
    const json document = {
        {"asset", {{"version", "2.0"}, {"generator", "quorel bench"}}},
        {"extensionsUsed", {"EXT_meshopt_compression"}},
        {"extensionsRequired", {"EXT_meshopt_compression"}},
        {"buffers", {{{"byteLength", writer.bin.size()}},
                     {{"byteLength", writer.fallback},
                      {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}}}},
        {"bufferViews", writer.views},
        {"accessors", accessors},
        {"meshes", meshes},
        {"nodes", nodes},
        {"scenes", {{{"nodes", roots}}}},
        {"scene", 0}};
    std::string text = document.dump();
    // Spaces keep the JSON valid while bringing the chunk to the multiple of 4 that GLB demands.
    text.resize((text.size() + 3) / 4 * 4, ' ');
    std::string glb = "glTF";
    put_u32(glb, 2);
    // 28 is the 12-byte file header plus 8 bytes for each of the two chunk headers.
    put_u32(glb, static_cast<std::uint32_t>(28 + text.size() + writer.bin.size()));
    put_u32(glb, static_cast<std::uint32_t>(text.size()));
    glb += "JSON";
    glb += text;
    put_u32(glb, static_cast<std::uint32_t>(writer.bin.size()));
    // The explicit length keeps the zero byte, at which a plain string append would stop.
    glb.append("BIN\0", 4);
    glb += writer.bin;
    // The temporary stream closes at the end of the statement, so the file is written out before
    // the function returns its path.
    std::ofstream(folder / "bench.glb", std::ios::binary) << glb;
    std::ofstream(folder / "bench.collision.json") << R"({"map": "bench"})";
    return folder / "bench.collision.json";
}

void BM_LoadCollisionGlb(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("quorel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto sidecar_path = write_model(folder);
    const json sidecar = {{"map", "bench"}};
    std::size_t triangles = 0;
    std::int64_t peak = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        const std::int64_t before = live_bytes.load();
        // Starts the peak at what is already live, so only growth during the load is reported: 50
        // MB before and 170 MB at the top give 120.
        peak_bytes.store(before);
        const std::int64_t allocations_before = allocations.load();
        const auto glb = qz::sim::load_collision_glb(sidecar_path, sidecar, true);
        // The largest rise of the five loads is kept, while count and triangles hold the last
        // load's values.
        peak = std::max(peak, peak_bytes.load() - before);
        count = allocations.load() - allocations_before;
        triangles = glb.triangles.size();
        benchmark::DoNotOptimize(glb.triangles.data());
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(folder / "bench.glb")) / 1e6;
    state.counters["art_triangles"] = static_cast<double>(triangles);
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["allocations"] = static_cast<double>(count);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadCollisionGlb)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
