// Fuzzes the delta round trip with arbitrary records: the input's bytes are
// laid over a current and a baseline WireSnapshot (so floats may be NaN or
// infinite, flags and enumerations out of range, lengths beyond their
// arrays). Whatever the encoder sends, the decoder must accept, and the
// result must be the current snapshot in the form the encoder promised.
// The prepared-baseline form must give the same bytes, and hand out the
// current snapshot's baseline form, and so must the in-place form over a
// copy, its baseline made over the one it reads. Then one byte of the
// payload is corrupted and decoded again, also into the record that decoded
// the intact payload, beside the image of its duel block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/snapshot_fuzz_support.h"

using namespace qz;

namespace {

void lay_over(net::WireSnapshot& record, const std::uint8_t* data, std::size_t size) {
    net::wire_default_snapshot(&record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
}

// The current snapshot as the encoder promises to send it.
net::WireSnapshot expected_form(const net::WireSnapshot& in) {
    net::WireSnapshot out = in;
    out.pod = in.pod != 0 ? 1 : 0;
    for (net::WirePlayer& player : out.players) net::snapshots::sanitize_player(player);
    out.duel_present = in.duel_present == 1 ? 1 : 0;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t half = (size - 2) / 2;
    net::WireSnapshot current;
    fuzz::FuzzBaseline store;
    lay_over(current, data + 2, half);
    lay_over(store.snapshot, data + 2 + half, size - 2 - half);
    // Mostly a usable baseline, so the delta has something to do.
    store.sequence = 5;
    if ((data[0] & 3) != 0) store.snapshot.generation = current.generation;
    const std::uint64_t asked = (data[0] & 4) != 0 ? 0 : 5;

    const bool duel_refused = current.duel_present == 1 && (current.duel.phase >= 8 || current.duel.last_result.reason >= 4);
    std::uint64_t written = 0;
    const net::WireBytes bytes =
        net::wire_encode_snapshot(&current, asked, &fuzz::fetch_fuzz_baseline, &store, 0, nullptr, 0, &written);

    net::WireBaseline prepared;
    net::wire_make_baseline(&store.snapshot, &prepared);
    std::uint8_t buffer[net::kSnapshotPayloadMax];
    std::uint64_t written_into = 0;
    net::WireBaseline made;
    const std::uint64_t size_into = net::wire_encode_snapshot_into(&current, asked, &prepared, 0, nullptr, 0,
                                                                   &written_into, buffer, sizeof buffer, &made);
    net::WireBaseline own;
    net::wire_make_baseline(&current, &own);
    fuzz::require(std::memcmp(&made, &own, sizeof made) == 0);
    fuzz::require(written_into == written);
    fuzz::require(size_into == (bytes.data == nullptr ? 0 : bytes.size));
    fuzz::require(size_into == 0 || std::memcmp(buffer, bytes.data, size_into) == 0);

    // The in-place form over a copy, its baseline form made over the very
    // baseline it codes against, as a ring's replaced slot.
    net::WireSnapshot consumed_copy = current;
    net::WireBaseline aliased = prepared;
    std::uint8_t in_place[net::kSnapshotPayloadMax];
    std::uint64_t written_in_place = 0;
    const std::uint64_t size_in_place = net::wire_encode_snapshot_in_place(
        &consumed_copy, asked, &aliased, 0, nullptr, 0, &written_in_place, in_place, sizeof in_place, &aliased);
    fuzz::require(std::memcmp(&aliased, &own, sizeof aliased) == 0);
    fuzz::require(written_in_place == written);
    fuzz::require(size_in_place == size_into);
    fuzz::require(size_in_place == 0 || std::memcmp(in_place, buffer, size_in_place) == 0);

    if (duel_refused) {
        fuzz::require(bytes.data == nullptr);
        return 0;
    }
    fuzz::require(bytes.data != nullptr);

    net::WireSnapshot decoded;
    std::uint64_t consumed = 0;
    fuzz::require(net::wire_decode_snapshot(net::WireSlice{bytes.data, bytes.size}, &fuzz::fetch_fuzz_baseline, &store,
                                            &decoded, nullptr, &consumed));
    fuzz::require(consumed == bytes.size);
    net::WireSnapshot expected = expected_form(current);
    if (expected.duel_present == 1) fuzz::require(net::snapshots::normalize_duel(expected.duel));
    fuzz::require(fuzz::same_wire_snapshot(decoded, expected));

    // One corrupted byte: the decoder must refuse or accept without fault.
    if (bytes.size != 0) {
        const std::size_t at = data[1] % bytes.size;
        net::WireSnapshot record;
        net::WireDuelImage image{};
        fuzz::compare_decode_over(net::WireSlice{bytes.data, bytes.size}, &fuzz::fetch_fuzz_baseline, &store,
                                  record, image);
        bytes.data[at] = static_cast<std::uint8_t>(bytes.data[at] ^ (data[0] | 1));
        fuzz::compare_decode_over(net::WireSlice{bytes.data, bytes.size}, &fuzz::fetch_fuzz_baseline, &store,
                                  record, image);
        net::WireSnapshot corrupted;
        (void)net::wire_decode_snapshot(net::WireSlice{bytes.data, bytes.size}, &fuzz::fetch_fuzz_baseline, &store,
                                        &corrupted, nullptr, nullptr);
    }
    net::wire_free_bytes(bytes);
    return 0;
}
