/*
 * Checks the byte-level handling of GLB files: removing accessor bounds that hold null, reading
 * just the JSON chunk, and reading a whole file. Most inputs come from one small model, which the
 * tests cut, patch or rebuild at fixed offsets: the JSON chunk's length at byte 12, its type at 16
 * and its text from 20. The repair leaves input it cannot interpret unchanged, whereas the chunk
 * reader throws on it. Both sides of that difference are tested.
 */
#include "sim/collision/glb_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "gltf/glb_reader.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/glb_builder.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using mapgen::as_bytes;

std::string text_of(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lowest byte first, as GLB stores integers: 27 becomes 1B 00 00 00.
std::string u32(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// A model whose position accessor bounds hold null, as some exporters write them.
std::string model_with_null_bounds() {
    mapgen::GlbBuilder builder;
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    const auto mesh = builder.add_triangle_mesh("Tri", positions, {});
    builder.add_mesh({{"name", "Second"}, {"primitives", {{{"attributes", {{"POSITION", 0}}}}}}});
    // The null is written into min alone, and max stays valid, so the repair has to judge the two
    // bounds separately within one accessor.
    builder.document()["accessors"][0]["min"] = {0, nullptr, 0};
    builder.document()["accessors"][0]["max"] = {1, 0, 1};
    builder.document()["accessors"].push_back({{"componentType", 5126}, {"count", 1}, {"type", "SCALAR"}, {"max", {nullptr}}});
    builder.document()["name"] = "Ünïcode";
    builder.set_scene({builder.add_node({{"name", "N"}, {"mesh", mesh}})});
    return builder.build();
}

TEST(FixGlbAccessorBoundsTest, RepacksByteForByte) {
    const std::string glb = model_with_null_bounds();
    // The loader must refuse the model first; otherwise the successful load at the end would prove
    // nothing about the repair.
    ASSERT_EQ(gltf::load_glb(as_bytes(glb)).error, gltf::Error::invalid_accessor_bounds);
    const auto [bytes, changed] = fix_glb_accessor_bounds(as_bytes(glb));
    ASSERT_TRUE(changed);

    std::uint32_t length = 0;
    std::memcpy(&length, glb.data() + 12, 4);
    json document = json::parse(glb.substr(20, length));
    // The expected file drops a bound that holds null as a whole instead of replacing the null
    // with a number.
    document["accessors"][0].erase("min");  // "max" of accessor 0 holds no null and stays
    document["accessors"][1].erase("max");
    std::string text = document.dump();
    // Pads the JSON with spaces to a multiple of 4: 101 bytes become 104, and 104 stay 104.
    text.resize((text.size() + 3) / 4 * 4, ' ');
    const std::string rest = glb.substr(20 + length);
    // The total is 12 bytes of file header plus 8 of chunk header, then the padded JSON and the
    // untouched remainder. Both length fields have to follow the shorter text.
    const std::string expected =
        "glTF" + u32(2) + u32(static_cast<std::uint32_t>(20 + text.size() + rest.size())) +
        u32(static_cast<std::uint32_t>(text.size())) + "JSON" + text + rest;
    EXPECT_EQ(text_of(bytes), expected);
    EXPECT_NE(text.find("Ünïcode"), std::string::npos);
    EXPECT_EQ(gltf::load_glb(bytes).error, gltf::Error::none);
}

TEST(FixGlbAccessorBoundsTest, LeavesEverythingElseUnchanged) {
    const auto unchanged = [](const std::string& glb) { return !fix_glb_accessor_bounds(as_bytes(glb)).second; };
    const std::string good = model_with_null_bounds();
    EXPECT_TRUE(unchanged(""));
    // One byte short of the 20 that the two headers take.
    EXPECT_TRUE(unchanged(good.substr(0, 19)));
    EXPECT_TRUE(unchanged("qlTF" + good.substr(4)));
    EXPECT_TRUE(unchanged(good.substr(0, 16) + "NOSJ" + good.substr(20)));
    EXPECT_TRUE(unchanged(good.substr(0, good.size() / 2)));  // the JSON chunk runs past the end
    EXPECT_TRUE(unchanged(mapgen::make_glb(R"({"accessors":[{"min":[null)", {})));
    EXPECT_TRUE(unchanged(mapgen::make_glb(R"([{"min":[null]}])", {})));
    EXPECT_TRUE(unchanged(mapgen::make_glb(R"({"accessors":{"min":[null]}})", {})));
    // A bound that is itself null is not an array holding null, so it stays.
    EXPECT_TRUE(unchanged(mapgen::make_glb(R"({"accessors":[{"min":[0,1],"max":null}]})", {})));
    EXPECT_TRUE(unchanged(mapgen::make_glb(R"({"accessors":[[null]]})", {})));
    // The counterpart to the cases above: a minimal document that does change, so make_glb's
    // output is not what kept the others unchanged.
    EXPECT_FALSE(unchanged(mapgen::make_glb(R"({"accessors":[{"min":[null]}]})", {})));
}

TEST(ReadGlbJsonChunkTest, ReadsTheStoredDocument) {
    test::TempDir dir;
    const std::string glb = model_with_null_bounds();
    const json document = read_glb_json_chunk(dir.write("m.glb", glb));
    // The reader returns the document as stored, nulls included; it does not apply the repair.
    EXPECT_TRUE(document["accessors"][0]["min"][1].is_null());
}

TEST(ReadGlbJsonChunkTest, LengthExactlyToTheEndAndOneBeyond) {
    test::TempDir dir;
    const std::string text = R"({"a":1})";
    // The text is 7 bytes, so the file is 20 + 7 = 27 bytes long and the chunk ends exactly at its
    // end. The second file claims 8 bytes with 7 present.
    const std::string exact = "glTF" + u32(2) + u32(27) + u32(static_cast<std::uint32_t>(text.size())) + "JSON" + text;
    EXPECT_EQ(read_glb_json_chunk(dir.write("exact.glb", exact)), json({{"a", 1}}));
    const std::string over = "glTF" + u32(2) + u32(27) + u32(static_cast<std::uint32_t>(text.size() + 1)) + "JSON" + text;
    EXPECT_THROW_MESSAGE(read_glb_json_chunk(dir.write("over.glb", over)), std::runtime_error,
                         "GLB JSON extends past end of file");
}

TEST(ReadGlbJsonChunkTest, Refusals) {
    test::TempDir dir;
    const std::string good = model_with_null_bounds();
    // The last case overwrites three of the four type bytes, turning JSON into BINN while every
    // offset stays the same.
    for (const std::string& bad : {good.substr(0, 19), "qlTF" + good.substr(4), good.substr(0, 16) + "BIN" + good.substr(19)}) {
        EXPECT_THROW_MESSAGE(read_glb_json_chunk(dir.write("bad.glb", bad)), std::runtime_error,
                             "Invalid GLB JSON header");
    }
    // A file that cannot be opened gives the same message as a short header.
    EXPECT_THROW_MESSAGE(read_glb_json_chunk(dir.path() / "none.glb"), std::runtime_error, "Invalid GLB JSON header");
    const std::string comment = R"({} //)";
    EXPECT_THROW(read_glb_json_chunk(dir.write("c.glb", mapgen::make_glb(comment, {}))), json::parse_error);
}

// A pipe gives its 20 header bytes, but has no size to query.
TEST(ReadGlbJsonChunkTest, FileSizeQueryFailsWithItsOperation) {
    test::TempDir dir;
    const auto pipe = dir.path() / "pipe.glb";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe blocks until its other end is opened too, so the writer needs a thread of its
    // own.
    std::thread writer([&] {
        std::ofstream out(pipe, std::ios::binary);
        const std::string header = "glTF" + u32(2) + u32(28) + u32(8) + "JSON";
        out << header << "{}      " << std::flush;
    });
    // The exception is caught here so that join is reached; destroying a thread that is still
    // joinable would terminate the program.
    try {
        (void)read_glb_json_chunk(pipe);
        ADD_FAILURE() << "read a pipe";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), pipe);
        EXPECT_NE(std::string(error.what()).find("file_size:"), std::string::npos) << error.what();
    }
    writer.join();
}

TEST(ReadFileBytesTest, WholeFileOrCannotRead) {
    test::TempDir dir;
    // The explicit length keeps the bytes after the embedded zero, and the CR LF pair would reveal
    // any newline translation.
    const std::string content("a\0b\r\n", 5);
    EXPECT_EQ(text_of(read_file_bytes(dir.write("f.bin", content))), content);
    // An empty file is a valid result, distinct from one that cannot be read.
    EXPECT_TRUE(read_file_bytes(dir.write("empty.bin", "")).empty());
    const auto missing = dir.path() / "none.bin";
    EXPECT_THROW_MESSAGE(read_file_bytes(missing), std::runtime_error, "cannot read " + missing.string());
    EXPECT_THROW_MESSAGE(read_file_bytes(dir.path()), std::runtime_error, "cannot read " + dir.path().string());
}

}  // namespace
}  // namespace qz::sim
