// Fuzzes the collision sidecar reader's own reading of the flat arrays'
// numbers against the first reader, which hands every number to the JSON
// library (collision_sidecar_reference.h): the same document and the same
// values bit for bit, or the same error word for word.
//
// The first input byte picks the mode:
//   0: the rest as a whole sidecar document.
//   1: the rest as the elements of each kind of flat array in turn ("pos",
//      "idx", "m", "prim"), which keeps the fuzzer on the number reading.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "sim/collision/collision_sidecar.h"
#include "tests/sim/collision/collision_sidecar_reference.h"

namespace {

using namespace qz::sim;

std::string outcome(const std::function<void()>& run) {
    try {
        run();
        return "ok";
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
}

void check(std::string_view text) {
    CollisionSidecar read;
    CollisionSidecar first;
    const std::string a = outcome([&] { read = parse_collision_sidecar(text); });
    const std::string b = outcome([&] { first = reference::parse_collision_sidecar(text); });
    std::string difference = a == b ? std::string() : "outcomes differ: " + a + " / " + b;
    if (difference.empty() && a == "ok") difference = reference::same_sidecar(read, first);
    if (!difference.empty()) {
        std::fprintf(stderr, "%s\n", difference.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        check(rest);
        return 0;
    }
    const std::string before = "{\"prims\":[{\"tris\":1,\"";
    for (const char* key : {"pos", "idx"}) check(before + key + "\":[" + rest + "]}]}");
    for (const char* key : {"m", "prim"}) check("{\"sets\":{\"a\":{\"" + std::string(key) + "\":[" + rest + "]}}}");
    return 0;
}
