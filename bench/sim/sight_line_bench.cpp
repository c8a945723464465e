// Sight lines on the sample duel map "atrium", the question the duel room
// and its bots ask every tick (can_see: up to three short segments from a
// viewer's eye to a target's eye, its feet raised 0.1 m and the point
// between). The map's projectile tree is small and shared by every room, so
// it stays in cache: these measure the warm any-hit walk.
//
// The segments run between the floor points where the scenes' spawn checks
// found a player can stand, 2 to 40 m apart, from a standing eye to the
// three target points; half of them end at the other spawn area of the same
// scene, as a duel's do. range(0): 0 hits_class_above (the sight line's
// question), 1 the same over the any-hit walk as it was before
// (projectile_bvh_any_reference.h), 2 the first walk's answer (every hit
// listed, then asked), 3 segment_clear over the same segments, 4 the same
// over the walk before. BM_CreepingSightLine moves each line a little call
// after call, as a duel does.
//
//   clear_share  the share of segments with nothing solid on them

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "net/duel/line_of_sight.h"
#include "sim/collision/projectile_bvh.h"
#include "tests/sim/collision/projectile_bvh_any_reference.h"
#include "tests/sim/collision/projectile_bvh_reference.h"
#include "tests/support/sample_duel_content.h"

namespace qz::sim {
namespace {

struct Segment {
    Vec3 from;
    Vec3 direction;  // unit
    double length;
};

const std::vector<Segment>& sight_segments() {
    static const std::vector<Segment> segments = [] {
        const auto& content = test::sample_duel_content();
        const double eye = content.movement.eye_stand;
        std::vector<Vec3> floor;
        struct Sides {
            std::size_t attacker;  // floor[attacker, defender) and floor[defender, end)
            std::size_t defender;
            std::size_t end;
        };
        std::vector<Sides> sides;
        for (const net::DuelScene& scene : content.scenes->scenes) {
            const std::size_t start = floor.size();
            floor.insert(floor.end(), scene.attacker.candidates.begin(), scene.attacker.candidates.end());
            const std::size_t middle = floor.size();
            floor.insert(floor.end(), scene.defender.candidates.begin(), scene.defender.candidates.end());
            if (middle > start && floor.size() > middle) sides.push_back({start, middle, floor.size()});
        }
        std::mt19937 rng(11);
        std::uniform_int_distribution<std::size_t> any(0, floor.size() - 1);
        std::uniform_int_distribution<std::size_t> scene(0, sides.size() - 1);
        std::vector<Segment> out;
        while (out.size() < 4096 * 3) {
            Vec3 viewer = floor[any(rng)];
            Vec3 target = floor[any(rng)];
            if (out.size() % 2 == 0 && !sides.empty()) {
                // Across one scene: an attacker's point to a defender's.
                const Sides& one = sides[scene(rng)];
                viewer = floor[std::uniform_int_distribution<std::size_t>(one.attacker, one.defender - 1)(rng)];
                target = floor[std::uniform_int_distribution<std::size_t>(one.defender, one.end - 1)(rng)];
            }
            const double apart = length(target - viewer);
            if (apart < 2.0 || apart > 40.0) continue;
            const Vec3 from{viewer.x, viewer.y + eye, viewer.z};
            const Vec3 target_eye{target.x, target.y + eye, target.z};
            const Vec3 feet{target.x, target.y + 0.1, target.z};
            for (const Vec3& to : {target_eye, feet, (target_eye + feet) * 0.5}) {
                const Vec3 d = to - from;
                const double distance = length(d);
                out.push_back({from, d / distance, distance});
            }
        }
        return out;
    }();
    return segments;
}

void BM_SightLine(benchmark::State& state) {
    const ProjectileBvh& bvh = test::sample_duel_content().atrium->projectile_bvh;
    const auto& segments = sight_segments();
    const int kind = static_cast<int>(state.range(0));
    const char* const labels[] = {"hits_class_above", "hits_class_above before", "first walk", "segment_clear",
                                  "segment_clear before"};
    state.SetLabel(labels[kind]);
    std::vector<ProjectileHit> hits;
    std::size_t i = 0;
    std::size_t clear = 0;
    for (auto _ : state) {
        const Segment& s = segments[i];
        if (++i == segments.size()) i = 0;
        bool blocked = false;
        switch (kind) {
            case 0:
                blocked = bvh.hits_class_above(s.from, s.direction, s.length, 2);
                break;
            case 1:
                blocked = any_reference::hits_class_above(bvh, s.from, s.direction, s.length, 2);
                break;
            case 2:
                reference::ray_hits_into(bvh, s.from, s.direction, s.length, hits);
                blocked = std::any_of(hits.begin(), hits.end(),
                                      [](const ProjectileHit& h) { return h.surface_class > 2; });
                break;
            case 3:
                blocked = !bvh.segment_clear(s.from, s.from + s.direction * s.length, 0.03);
                break;
            default:
                blocked = !any_reference::segment_clear(bvh, s.from, s.from + s.direction * s.length, 0.03);
                break;
        }
        clear += blocked ? 0 : 1;
        benchmark::DoNotOptimize(blocked);
    }
    state.counters["clear_share"] = static_cast<double>(clear) / static_cast<double>(state.iterations());
    state.counters["triangles"] = static_cast<double>(bvh.triangles.size());
}
BENCHMARK(BM_SightLine)->DenseRange(0, 4);

// Sight lines as a duel asks them tick after tick: the same segments, each
// target creeping 2 cm a call for 64 calls before the next segment, asked
// with hits_class_above (range(0) 0) or with a hint carried from call to
// call as the bots' sight memo carries it (1).
//
//   clear_share  the share of the lines with nothing solid on them
void BM_CreepingSightLine(benchmark::State& state) {
    const ProjectileBvh& bvh = test::sample_duel_content().atrium->projectile_bvh;
    const auto& segments = sight_segments();
    const bool hinted = state.range(0) != 0;
    state.SetLabel(hinted ? "hinted" : "plain");
    ProjectileLeafHint hint;
    std::size_t i = 0;
    int tick = 0;
    std::size_t clear = 0;
    for (auto _ : state) {
        const Segment& s = segments[i];
        // The target's point moves across the line, 2 cm a call.
        const Vec3 across{-s.direction.z, 0.0, s.direction.x};
        const Vec3 to = s.from + s.direction * s.length + across * (0.02 * tick);
        const Vec3 d = to - s.from;
        const double distance = length(d);
        const bool blocked = hinted ? bvh.hits_class_above(s.from, d / distance, distance, 2, hint)
                                    : bvh.hits_class_above(s.from, d / distance, distance, 2);
        if (++tick == 64) {
            tick = 0;
            if (++i == segments.size()) i = 0;
        }
        clear += blocked ? 0 : 1;
        benchmark::DoNotOptimize(blocked);
    }
    state.counters["clear_share"] = static_cast<double>(clear) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CreepingSightLine)->Arg(0)->Arg(1);

}  // namespace
}  // namespace qz::sim
