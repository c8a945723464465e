#pragma once
// The node walk of a GLB model's default scene: one `CollisionMeshInstance`
// per triangle primitive reached, with its world transform, world box, name,
// material surface id and include / no-collision / ignore-pawn decisions;
// coplanar stacking; the optional instance log (QUOREL_ART_LOG); and the
// world-space art triangles of the included instances.
//
// Binary data come from the parsed asset, node transforms, accessor bounds
// and material names from the model's raw JSON chunk. Safe for untrusted
// models: the walk depth, the node visits, the number of instances and of
// emitted triangles, the bytes of primitive names and the overlap tests of
// coplanar stacking are capped (each cap fails the load with its own
// message), and a node that is its own ancestor fails with "Cycle in
// collision GLB nodes". A visit costs the same however long the node names
// are: labels are passed by reference, and what a label decides, what an
// instance takes from its primitive and a node's local matrix are each
// worked out once. A cross-reference past the end of a list throws
// std::out_of_range "a glTF scene names a node that does not exist" (or "a
// glTF node names a child node / a mesh ...", "a glTF primitive names a
// material ...", "the glTF document names a scene ...") where the walk meets
// it.
// Load time only; throws on every failure.

#include <array>
#include <map>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gltf/asset.h"
#include "sim/collision/collision_triangle.h"
#include "sim/collision/decor_rules.h"
#include "sim/collision/glb_geometry.h"

namespace qz::sim {

// Sixteen doubles, column-major, acting on column vectors.
using Matrix4 = std::array<double, 16>;

inline constexpr Matrix4 identity_matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Caps on what one model may make the walk do.
inline constexpr std::size_t max_glb_node_depth = 256;
inline constexpr std::size_t max_glb_instances = std::size_t{1} << 20;
// A node listed under two parents is walked under each, so shared children
// multiply the visits level by level, with or without meshes.
inline constexpr std::size_t max_glb_node_visits = std::size_t{1} << 22;
inline constexpr std::size_t max_glb_art_triangles = std::size_t{1} << 25;
// Bytes of the "<mesh name>_<k>" names of primitives after the first of a
// mesh, one per primitive (other instances view node and mesh names).
inline constexpr std::size_t max_glb_primitive_name_bytes = std::size_t{1} << 26;
// Box overlap tests coplanar stacking may make: n (n - 1) / 2 for each group
// of n instances with equal tops, about 23,000 coincident instances alone.
inline constexpr std::uint64_t max_glb_stacking_tests = std::uint64_t{1} << 28;

struct CollisionMeshInstance {
    const PrimitiveGeometry* geometry = nullptr;  // held by the walk's geometry cache
    Matrix4 world{};                              // stacking adds to element 13 (y translation)
    std::array<double, 3> min{};
    std::array<double, 3> max{};
    // Views the asset's node or mesh name, or the walk's name of the
    // primitive: valid while the asset and the walk context live.
    std::string_view name;
    std::uint8_t include = 0;
    std::uint8_t no_collision = 0;
    std::uint8_t ignore_pawn = 0;
    double divisor = 0.0;  // 0 = positions not normalised
    std::uint8_t surface_id = 0;
};

// The art triangles before decor no-collision triangles are dropped, with one
// entry per triangle in each parallel list.
struct ArtMesh {
    std::vector<CollisionTriangle> triangles;
    std::vector<std::uint8_t> surface_ids;
    std::vector<std::uint8_t> no_collision;
    std::vector<std::uint8_t> ignore_pawn;
};

using NameSet = std::unordered_set<std::string>;

// What a label decides for every instance under it.
struct LabelDecisions {
    std::uint8_t known = 0;  // worked out already
    std::uint8_t include = 0;
    std::uint8_t cable = 0;
    std::uint8_t no_collision = 0;
    std::uint8_t ignore_pawn = 0;
};

// What every instance of one primitive takes from it, worked out at its first instance.
struct PrimitiveFacts {
    // not_triangles: no POSITION or not a triangle list; null_bounds: its
    // position bounds hold null (its triangles still count for a cable).
    enum class State : std::uint8_t { unread, not_triangles, null_bounds, usable };
    State state = State::unread;
    const PrimitiveGeometry* geometry = nullptr;
    std::string name;  // "<mesh name>_<k>" for k > 0, else empty
    double divisor = 0.0;
    std::array<double, 3> local_min{};
    std::array<double, 3> local_max{};
    bool surface_known = false;
    std::uint8_t surface_id = 0;
};

struct GlbWalkContext {
    std::vector<std::uint8_t> path_marks;  // one per node: set while the node is on the walk's path
    std::vector<std::uint8_t> name_has_hash;  // one per node: its name holds '#' (it starts a label)
    // One per node: its local matrix, read from the document at its first visit.
    std::vector<Matrix4> local_matrices;
    std::vector<std::uint8_t> local_matrix_read;
    // One per node whose name is a label, plus the last for the label a walk starts with.
    std::vector<LabelDecisions> labels;
    const gltf::Asset& asset;
    const nlohmann::json& document;
    std::vector<std::vector<PrimitiveGeometry>> geometry;  // [mesh][primitive], filled on first use
    std::vector<std::vector<PrimitiveFacts>> primitives;  // [mesh][primitive], filled on first use
    std::size_t primitive_name_bytes = 0;
    // Primitives of other meshes over the same (position, index) accessors share one read.
    std::map<std::pair<std::size_t, std::size_t>, const PrimitiveGeometry*> geometry_by_accessors;
    BufferViewCache views;
    const NameSet& no_collision_names;
    const NameSet& cable_names;
    std::size_t cable_triangles = 0;
    const DecorCollisionRules* decor = nullptr;
    std::vector<CollisionMeshInstance> instances;
    std::size_t depth = 0;        // nodes on the current path
    std::size_t node_visits = 0;  // nodes walked so far
    std::size_t max_instances = max_glb_instances;
    std::size_t max_node_visits = max_glb_node_visits;
    std::size_t max_primitive_name_bytes = max_glb_primitive_name_bytes;
};

// A fresh walk context: path marks, labels, geometry and primitive caches and
// view cache sized to the asset.
GlbWalkContext make_glb_walk_context(const gltf::Asset& asset, const nlohmann::json& document,
                                     const NameSet& no_collision_names, const NameSet& cable_names,
                                     const DecorCollisionRules* decor);

// Walks the default scene (scene 0 without one), stacks, logs and emits.
// Returns the art and the number of triangles of the primitives left out as cables.
std::pair<ArtMesh, std::size_t> build_glb_collision_triangles(const gltf::Asset& asset,
                                                              const nlohmann::json& document,
                                                              const NameSet& no_collision_names,
                                                              const NameSet& cable_names,
                                                              const DecorCollisionRules* decor);

// Walks node `node` (a scene root) and its subtree in depth-first pre-order.
// `inherited_label` must outlive the call.
void walk_collision_glb_node(GlbWalkContext& context, std::size_t node, const std::string& inherited_label,
                             const Matrix4& parent_world);

// "matrix" as stored, else T x R x S (rotation not normalised); a member of
// the wrong shape raises the JSON library's error.
Matrix4 node_local_matrix(const nlohmann::json& node);

// Lifts instances whose tops share a millimetre and overlap in plan by 2 mm
// per slot (larger plan area first, then name, then walk order). Each group
// of n equal tops costs n (n - 1) / 2 box tests; when all groups together
// would pass `max_tests`, throws std::runtime_error "Collision GLB coplanar
// stacking needs more than N overlap tests" before any instance is moved.
void stack_coplanar_instances(std::vector<CollisionMeshInstance>& instances,
                              std::uint64_t max_tests = max_glb_stacking_tests);

// round(c x divisor) / divisor per coordinate when divisor > 0, else c widened.
std::array<double, 3> snap_position(const std::array<float, 3>& position, double divisor);

// True when the accessor has `key`, it is an array, and one element is null.
bool accessor_bounds_have_null(const nlohmann::json& accessor, const char* key);

// a x b, column-major.
Matrix4 multiply(const Matrix4& a, const Matrix4& b);

}  // namespace qz::sim
