/*
 * Flattens the node tree of a parsed GLB into collision triangles. Each scene root is walked depth
 * first, and a usable primitive met on the way becomes an instance with a world matrix, a box,
 * flags and a surface. Once the walk is complete, overlapping instances with level tops are lifted
 * apart, and then the included ones are expanded into triangles. Facts about nodes, labels and
 * primitives are cached in the shared GlbWalkContext. Instances keep pointers and name views into
 * that stored data, so its containers must not be resized once the walk begins.
 */
#include "sim/collision/glb_node_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sim/collision/material_surfaces.h"

namespace qz::sim {
namespace {

// The largest finite float, held as a double so that transformed coordinates can be compared
// before they are narrowed.
constexpr double float32_max = 3.4028234663852886e38;

// A label is always some node's name, or the one a walk starts with: it is
// passed by reference together with the slot of its decisions in
// GlbWalkContext::labels, so a visit copies no text.
struct Label {
    const std::string* text = nullptr;
    std::size_t slot = 0;
};

struct NodeLabels {
    Label own;       // the node's label
    Label children;  // the label handed to its children
};

// A name with '#' becomes the label of the node and of everything below it until another such name
// replaces it. Other nodes keep the inherited label. If that is empty, the node uses its own name
// for itself but still passes the empty label on: under a plain root "a", a plain child "b" is
// labelled "b", not "a".
NodeLabels node_labels(const GlbWalkContext& context, std::size_t node, const Label& inherited) {
    const Label named{&context.asset.nodes[node].name, node};
    if (context.name_has_hash[node]) return {named, named};
    return {inherited.text->empty() ? named : inherited, inherited};
}

// Cuts at the first '#': "door#2" gives "door". Without one, find returns npos and the whole label
// is kept.
std::string_view full_name(std::string_view label) { return label.substr(0, label.find('#')); }

// Drops the first "__c" and all after it, so "rail__c0" and "rail__c1" share the base "rail".
std::string_view base_name(std::string_view full) {
    if (full.size() < 3) return full;
    return full.substr(0, full.find("__c"));
}

// The search starts at position 1, so a '#' in front does not count by itself: "door#2" is marked,
// "#2" is not. This differs from name_has_hash, which accepts any position.
bool is_marked(std::string_view label) { return label.find('#', 1) != std::string_view::npos; }

// Builds a string for each lookup. label_decisions stores its answers, which keeps this cost to
// once per label rather than once per instance.
bool contains(const NameSet& set, std::string_view name) { return set.find(std::string(name)) != set.end(); }

// The third set is consulted only for names without "__c", so "rail__c0" can match by its full
// name or by its base but never through `ism`.
bool decor_match(const NameSet& nodes, const NameSet& bases, const NameSet& ism, std::string_view full,
                 std::string_view base) {
    return contains(nodes, full) || contains(bases, base) ||
           (full.find("__c") == std::string_view::npos && contains(ism, full));
}

// Decides once per slot and afterwards returns the stored answer. The rules have a fixed
// precedence: the VLayer_ prefix excludes first, then the no-collision names, and only a label
// that survives both can be a cable. The reference points into context.labels, which keeps its
// size during a walk.
const LabelDecisions& label_decisions(GlbWalkContext& context, const Label& label) {
    LabelDecisions& d = context.labels[label.slot];
    if (d.known) return d;
    const std::string& own = *label.text;
    const std::string_view full = full_name(own);
    const bool marked = is_marked(own);
    bool include = true;
    bool cable = false;
    if (own.size() >= 7 && own.compare(0, 7, "VLayer_") == 0) {
        include = false;
    } else if (marked && contains(context.no_collision_names, full)) {
        include = false;
    } else {
        cable = marked && contains(context.cable_names, full);
    }
    bool no_collision = false;
    bool ignore_pawn = false;
    // Decor rules apply only to marked labels that are still included and are not cables, so both
    // flags stay false for the others.
    if (context.decor != nullptr && include && !cable && marked) {
        const DecorCollisionRules& rules = *context.decor;
        const std::string_view base = base_name(full);
        no_collision = decor_match(rules.noCollisionNodes, rules.noCollisionBases, rules.noCollisionIsm, full, base);
        // The two flags exclude each other: a label found in both rule sets is reported as
        // no_collision only.
        if (!no_collision) {
            ignore_pawn = decor_match(rules.ignorePawnNodes, rules.ignorePawnBases, rules.ignorePawnIsm, full, base);
        }
    }
    d = {1, include, cable, no_collision, ignore_pawn};
    return d;
}

// Matrices are stored column by column, so elements 12 to 14 are the translation. The bottom row
// is ignored, which assumes an affine matrix.
std::array<double, 3> transform(const Matrix4& m, const std::array<double, 3>& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// Covers only the upper 3x3 part. A negative value means that the transform mirrors, which
// reverses the winding of triangles.
double determinant3(const Matrix4& m) {
    return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
           m[8] * (m[1] * m[6] - m[5] * m[2]);
}

std::array<float, 3> vertex(const PrimitiveGeometry& geometry, std::size_t index) {
    return {geometry.positions[3 * index], geometry.positions[3 * index + 1], geometry.positions[3 * index + 2]};
}

template <std::size_t N>
std::array<double, N> number_array(const nlohmann::json& node, const char* key, std::array<double, N> fallback) {
    // Only a missing key gives the fallback. A value of the wrong type makes the JSON library
    // throw.
    const auto it = node.find(key);
    return it == node.end() ? fallback : it->get<std::array<double, N>>();
}

constexpr const char* kNoSuchMaterial = "a glTF primitive names a material that does not exist";

// Reads what every instance of primitive k of the mesh shares, in the order
// the first instance meets it: the geometry, then the raw accessor's bounds
// and normalisation.
void read_primitive_facts(GlbWalkContext& context, std::size_t mesh_index, std::size_t k, PrimitiveFacts& facts) {
    const gltf::Primitive& primitive = context.asset.meshes[mesh_index].primitives[k];
    // The state is set at each exit, so a throw part way leaves the primitive unread.
    const auto position = primitive.find_attribute("POSITION");
    if (!position || primitive.mode != gltf::primitive_mode_triangles) {
        facts.state = PrimitiveFacts::State::not_triangles;
        return;
    }

    // The largest index stands for "no indices", which keeps an unindexed primitive apart from one
    // that uses accessor 0.
    constexpr std::size_t no_indices = std::numeric_limits<std::size_t>::max();
    const std::pair<std::size_t, std::size_t> accessors = {*position, primitive.indices.value_or(no_indices)};
    PrimitiveGeometry& entry = context.geometry[mesh_index][k];
    // Primitives naming the same accessor pair share one geometry, which is read and charged to
    // the budget once. The map stores addresses of entries in context.geometry, so those vectors
    // must not grow after the first entry is added.
    if (const auto it = context.geometry_by_accessors.find(accessors); it != context.geometry_by_accessors.end()) {
        facts.geometry = it->second;
    } else {
        entry = read_primitive_geometry(context.asset, primitive, *position, context.views);
        context.geometry_by_accessors.emplace(accessors, &entry);
        facts.geometry = &entry;
    }
    const PrimitiveGeometry& geometry = *facts.geometry;

    const nlohmann::json& raw_primitive = context.document.at("meshes").at(mesh_index).at("primitives").at(k);
    const nlohmann::json& attributes = raw_primitive.at("attributes");
    const auto accessor_index = attributes.at("POSITION").get<std::size_t>();
    const nlohmann::json& accessor = context.document.at("accessors").at(accessor_index);
    // Tested after the geometry is set, because append_instance still needs the triangle count of
    // a cable whose bounds hold null.
    if (accessor_bounds_have_null(accessor, "min") || accessor_bounds_have_null(accessor, "max")) {
        facts.state = PrimitiveFacts::State::null_bounds;
        return;
    }
    const double divisor = accessor_normalization_divisor(accessor);

    std::array<double, 3>& local_min = facts.local_min;
    std::array<double, 3>& local_max = facts.local_max;
    if (accessor.contains("min") && accessor.contains("max")) {
        // Stated bounds of a normalised accessor are raw integers. With divisor 255, a stored
        // maximum of 255 becomes about 1.0, matching the scale of the positions.
        const double scale = divisor > 0 ? 1.0 / divisor : 1.0;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            local_min[axis] = accessor.at("min").at(axis).get<double>();
            local_max[axis] = accessor.at("max").at(axis).get<double>();
            if (divisor > 0) {
                local_min[axis] *= scale;
                local_max[axis] *= scale;
            }
        }
    } else {
        // Starting from an inverted infinite box lets the first vertex set both ends. At least one
        // vertex exists, since validation refuses an accessor with a count of zero.
        local_min.fill(std::numeric_limits<double>::infinity());
        local_max.fill(-std::numeric_limits<double>::infinity());
        for (std::size_t v = 0; v < geometry.vertex_count(); ++v) {
            const auto p = snap_position(vertex(geometry, v), divisor);
            for (std::size_t axis = 0; axis < 3; ++axis) {
                local_min[axis] = std::min(local_min[axis], p[axis]);
                local_max[axis] = std::max(local_max[axis], p[axis]);
            }
        }
    }
    facts.divisor = divisor;
    facts.state = PrimitiveFacts::State::usable;
}

// The material's surface id, read at the first instance that needs it.
std::uint8_t primitive_surface(GlbWalkContext& context, std::size_t mesh_index, std::size_t k, PrimitiveFacts& facts) {
    if (facts.surface_known) return facts.surface_id;
    // Surface 0 is the answer for a primitive without a material and for a material name the table
    // does not hold.
    std::uint8_t surface = 0;
    const nlohmann::json& raw_primitive = context.document.at("meshes").at(mesh_index).at("primitives").at(k);
    if (const auto material = raw_primitive.find("material"); material != raw_primitive.end()) {
        const auto index = material->get<std::size_t>();
        const auto materials = context.document.find("materials");
        if (materials == context.document.end() || !materials->is_array() || index >= materials->size()) {
            throw std::out_of_range(kNoSuchMaterial);
        }
        const nlohmann::json& raw_material = (*materials)[index];
        const std::string material_name = raw_material.value("name", std::string());
        const MaterialSurfaceTable& table = material_surface_table();
        if (const auto it = table.find(material_name); it != table.end()) surface = it->second;
    }
    facts.surface_id = surface;
    // Set last, so a lookup that throws is not remembered as done.
    facts.surface_known = true;
    return surface;
}

// The instance's name: the node's for a mesh of one primitive, else the
// mesh's, with "_<k>" after the first primitive (built once per primitive).
std::string_view instance_name(GlbWalkContext& context, std::size_t node_index, std::size_t mesh_index,
                               std::size_t k, PrimitiveFacts& facts) {
    const gltf::Mesh& mesh = context.asset.meshes[mesh_index];
    if (mesh.primitives.size() == 1) return context.asset.nodes[node_index].name;
    if (k == 0) return mesh.name;
    if (facts.name.empty()) {
        std::string name = mesh.name;
        name.push_back('_');
        name.append(std::to_string(k));
        // The bytes used never exceed the limit, so the subtraction cannot wrap. For mesh "crate"
        // with k = 2 the name is "crate_2" and 7 bytes are charged, once however many nodes use
        // the mesh.
        if (name.size() > context.max_primitive_name_bytes - context.primitive_name_bytes) {
            throw std::runtime_error("Collision GLB has more than " + std::to_string(context.max_primitive_name_bytes) +
                                     " bytes of primitive names");
        }
        context.primitive_name_bytes += name.size();
        facts.name = std::move(name);
    }
    // Callers keep a view of this text, so the facts must stay in place for as long as instances
    // are used.
    return facts.name;
}

// Adds one instance for primitive k at this node. Instances that are not included are added too:
// they count towards the limit, take part in stacking and appear in the log, and are left out only
// when triangles are built.
void append_instance(GlbWalkContext& context, std::size_t node_index, std::size_t mesh_index, std::size_t k,
                     const Label& label, const Matrix4& world) {
    PrimitiveFacts& facts = context.primitives[mesh_index][k];
    if (facts.state == PrimitiveFacts::State::unread) read_primitive_facts(context, mesh_index, k, facts);
    if (facts.state == PrimitiveFacts::State::not_triangles) return;

    const LabelDecisions& decisions = label_decisions(context, label);
    // A cable's triangles count even where its bounds hold null.
    if (decisions.cable) context.cable_triangles += facts.geometry->triangle_count();
    if (facts.state == PrimitiveFacts::State::null_bounds) return;

    const std::array<double, 3>& local_min = facts.local_min;
    const std::array<double, 3>& local_max = facts.local_max;
    CollisionMeshInstance instance;
    instance.min.fill(std::numeric_limits<double>::infinity());
    instance.max.fill(-std::numeric_limits<double>::infinity());
    // All eight corners are transformed, because under rotation the world extremes can come from
    // any of them. Bits 0, 1 and 2 select the maximum in x, y and z: corner 5 is binary 101, so it
    // takes maximum x, minimum y and maximum z.
    for (int corner = 0; corner < 8; ++corner) {
        const std::array<double, 3> p = {(corner & 1) ? local_max[0] : local_min[0],
                                         (corner & 2) ? local_max[1] : local_min[1],
                                         (corner & 4) ? local_max[2] : local_min[2]};
        const auto q = transform(world, p);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!std::isfinite(q[axis])) throw std::runtime_error("Nonfinite collision mesh bounds");
            instance.min[axis] = std::min(instance.min[axis], q[axis]);
            instance.max[axis] = std::max(instance.max[axis], q[axis]);
        }
    }

    const std::uint8_t surface = primitive_surface(context, mesh_index, k, facts);

    if (context.instances.size() >= context.max_instances) {
        throw std::runtime_error("Collision GLB has more than " + std::to_string(context.max_instances) +
                                 " mesh instances");
    }
    instance.geometry = facts.geometry;
    instance.world = world;
    instance.name = instance_name(context, node_index, mesh_index, k, facts);
    // A cable is left out of the art here; its triangles were only counted above.
    instance.include = decisions.include && !decisions.cable;
    instance.no_collision = decisions.no_collision;
    instance.ignore_pawn = decisions.ignore_pawn;
    instance.divisor = facts.divisor;
    instance.surface_id = surface;
    context.instances.push_back(instance);
}

// Does nothing unless the environment variable names a file that can be opened, and replaces that
// file's former content. Stacking changes only the world matrix, so the boxes written are those
// from before any lift.
void write_instance_log(const std::vector<CollisionMeshInstance>& instances) {
    const char* path = std::getenv("QUOREL_ART_LOG");
    if (path == nullptr || *path == '\0') return;
    std::ofstream log(path, std::ios::out | std::ios::trunc);
    if (!log.is_open()) return;
    for (const CollisionMeshInstance& instance : instances) {
        log << instance.name << ' ' << instance.min[0] << ' ' << instance.min[1] << ' ' << instance.min[2] << ' '
            << instance.max[0] << ' ' << instance.max[1] << ' ' << instance.max[2] << ' ' << int{instance.include}
            << ' ' << int{instance.no_collision} << ' ' << int{instance.ignore_pawn} << '\n';
    }
}

}  // namespace

// Gives a times b for column-major matrices, so b acts on a point first. The walk passes the
// parent as a and the local matrix as b; swapping them would apply the transforms in the wrong
// order.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 out{};
    for (std::size_t column = 0; column < 4; ++column) {
        for (std::size_t row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
            out[column * 4 + row] = sum;
        }
    }
    return out;
}

Matrix4 node_local_matrix(const nlohmann::json& node) {
    // A stored matrix takes precedence, and rotation, scale and translation are then not read.
    if (const auto matrix = node.find("matrix"); matrix != node.end()) return matrix->get<Matrix4>();
    const auto [x, y, z, w] = number_array<4>(node, "rotation", {0, 0, 0, 1});
    const auto s = number_array<3>(node, "scale", {1, 1, 1});
    const auto t = number_array<3>(node, "translation", {0, 0, 0});
    // Each of the first three rows of this list is one column of the result: a rotated axis times
    // its scale. A quarter turn about y has y = w = 0.7071, so the first column is about (0, 0,
    // -1) times s[0]. Scale thus acts first, then rotation, then translation.
    return {s[0] * (1 - 2 * (y * y + z * z)), s[0] * (2 * (x * y + w * z)), s[0] * (2 * (x * z - w * y)), 0,
            s[1] * (2 * (x * y - w * z)), s[1] * (1 - 2 * (x * x + z * z)), s[1] * (2 * (y * z + w * x)), 0,
            s[2] * (2 * (x * z + w * y)), s[2] * (2 * (y * z - w * x)), s[2] * (1 - 2 * (x * x + y * y)), 0,
            t[0], t[1], t[2], 1};
}

// For normalised data this recovers the stored integer and divides again in double precision. With
// divisor 127, a stored 64 arrives as the float 0.503937; multiplying and rounding gives 64 again,
// and 64 / 127 is then free of the float's rounding error.
std::array<double, 3> snap_position(const std::array<float, 3>& position, double divisor) {
    std::array<double, 3> out{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double c = position[axis];
        out[axis] = divisor > 0 ? std::round(c * divisor) / divisor : c;
    }
    return out;
}

bool accessor_bounds_have_null(const nlohmann::json& accessor, const char* key) {
    const auto it = accessor.find(key);
    // Missing bounds are not null bounds: they make read_primitive_facts compute the box from the
    // vertices instead.
    if (it == accessor.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [](const nlohmann::json& value) { return value.is_null(); });
}

namespace {

void walk_node(GlbWalkContext& context, std::size_t node, const Label& inherited, const Matrix4& parent_world) {
    // Only nodes on the current path are marked. A node reached through two parents is therefore
    // visited twice and gives instances for both; only one that is its own ancestor is refused.
    if (context.path_marks[node]) throw std::runtime_error("Cycle in collision GLB nodes");
    // Recursion is bounded here rather than by the node count, which the file
    // chooses: a long chain of nodes would otherwise exhaust the stack.
    if (context.depth >= max_glb_node_depth) {
        throw std::runtime_error("Collision GLB node hierarchy is deeper than " + std::to_string(max_glb_node_depth) +
                                 " levels");
    }
    // Shared nodes can be visited again and again, so the total of visits is bounded separately
    // from depth. The counter runs on across all roots walked with the same context.
    if (context.node_visits >= context.max_node_visits) {
        throw std::runtime_error("Collision GLB node walk visits more than " +
                                 std::to_string(context.max_node_visits) + " nodes");
    }
    context.path_marks[node] = 1;
    ++context.depth;
    ++context.node_visits;

    // The local matrix does not depend on the path, so it is parsed on the first visit and reused.
    // The world matrix is computed anew each time.
    if (!context.local_matrix_read[node]) {
        context.local_matrices[node] = node_local_matrix(context.document.at("nodes").at(node));
        context.local_matrix_read[node] = 1;
    }
    const Matrix4 world = multiply(parent_world, context.local_matrices[node]);
    const gltf::Node& record = context.asset.nodes[node];
    const NodeLabels labels = node_labels(context, node, inherited);
    if (record.mesh) {
        const gltf::Mesh& mesh =
            gltf::element_at(context.asset.meshes, *record.mesh, "a glTF node names a mesh that does not exist");
        // Primitives of this node come before those of its children, which fixes the instance
        // order that stacking uses as its last tie-break.
        for (std::size_t k = 0; k < mesh.primitives.size(); ++k) {
            append_instance(context, node, *record.mesh, k, labels.own, world);
        }
    }
    for (const std::size_t child : record.children) {
        // walk_node indexes the per-node arrays without a range test, so the child must be checked
        // before the call.
        if (child >= context.path_marks.size()) {
            throw std::out_of_range("a glTF node names a child node that does not exist");
        }
        walk_node(context, child, labels.children, world);
    }

    --context.depth;
    // Unmarking allows the node to be met again on another path. An exception skips this and the
    // depth count, so a context must not be used again after a failed walk.
    context.path_marks[node] = 0;
}

}  // namespace

void walk_collision_glb_node(GlbWalkContext& context, std::size_t node, const std::string& inherited_label,
                             const Matrix4& parent_world) {
    if (node >= context.path_marks.size()) throw std::out_of_range("a glTF scene names a node that does not exist");
    // The last slot holds the decisions of the label a walk starts with,
    // which may differ from one call to the next.
    context.labels.back() = LabelDecisions{};
    // The label is held by address and is needed only until the call returns. Its slot is the
    // extra one past the nodes, so it cannot collide with the decisions of a node's own name.
    walk_node(context, node, Label{&inherited_label, context.labels.size() - 1}, parent_world);
}

namespace {

// Each instance's name as a rank in the text order of all names (equal texts
// share a rank). Names view a few node and mesh names shared by many
// instances: the distinct views are ranked once, so sorting compares
// integers rather than long texts again and again.
std::vector<std::uint32_t> name_ranks(const std::vector<CollisionMeshInstance>& instances) {
    using Identity = std::pair<const char*, std::size_t>;
    // Identity is the address and length of the text, which makes duplicates cheap to find. Equal
    // texts stored in two places remain distinct until the ranking below joins them.
    const auto identity = [](std::string_view name) { return Identity{name.data(), name.size()}; };
    // std::less gives a total order over unrelated pointers, where < need not.
    const auto before = [](const Identity& a, const Identity& b) {
        if (a.first != b.first) return std::less<const char*>()(a.first, b.first);
        return a.second < b.second;
    };
    std::vector<Identity> distinct;
    distinct.reserve(instances.size());
    for (const CollisionMeshInstance& instance : instances) distinct.push_back(identity(instance.name));
    std::sort(distinct.begin(), distinct.end(), before);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    const auto text = [&](std::size_t k) { return std::string_view(distinct[k].first, distinct[k].second); };
    std::vector<std::uint32_t> by_text(distinct.size());
    std::iota(by_text.begin(), by_text.end(), std::uint32_t{0});
    std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
    std::vector<std::uint32_t> rank_of(distinct.size());
    std::uint32_t rank = 0;
    for (std::size_t k = 0; k < by_text.size(); ++k) {
        // The rank rises only where the text changes. Texts "a", "b" and a second "b" stored
        // elsewhere get 0, 1 and 1.
        if (k > 0 && text(by_text[k]) != text(by_text[k - 1])) ++rank;
        rank_of[by_text[k]] = rank;
    }

    std::vector<std::uint32_t> ranks(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        // The search finds an exact match, since each instance's identity was put into this list
        // above.
        const auto at = std::lower_bound(distinct.begin(), distinct.end(), identity(instances[i].name), before);
        ranks[i] = rank_of[static_cast<std::size_t>(at - distinct.begin())];
    }
    return ranks;
}

struct PlanBox {
    double min_x;
    double max_x;
    double min_z;
    double max_z;
};

}  // namespace

// Lifts instances whose tops are level and whose plan boxes overlap onto separate heights. It
// groups by rounded top, sorts so that the result does not depend on the sort algorithm, and gives
// each instance the lowest slot not held by an overlapping earlier one. The world matrix is
// changed only at the end, so an exceeded test limit leaves the instances untouched.
void stack_coplanar_instances(std::vector<CollisionMeshInstance>& instances, std::uint64_t max_tests) {
    // The key stays a double: floor() of any finite top is exact there, and
    // an integer key could overflow for a top far from the origin.
    std::vector<double> keys(instances.size());
    std::vector<double> areas(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto& instance = instances[i];
        // Rounds the top to the nearest 0.001: 1.2336 and 1.2344 both give the key 1234 and fall
        // into one group.
        keys[i] = std::floor(instance.max[1] / 0.001 + 0.5);
        areas[i] = (instance.max[0] - instance.min[0]) * (instance.max[2] - instance.min[2]);
        // An infinite width times a zero depth: keep the sort's ordering strict.
        if (std::isnan(areas[i])) areas[i] = -std::numeric_limits<double>::infinity();
    }
    const std::vector<std::uint32_t> names = name_ranks(instances);
    std::vector<std::size_t> order(instances.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        // The larger plan area comes first and so tends to keep the lower slot, with smaller
        // pieces raised above it. The index as the last key makes the order total.
        if (areas[a] != areas[b]) return areas[a] > areas[b];
        if (names[a] != names[b]) return names[a] < names[b];
        return a < b;
    });

    // Group ends, and the whole cost, before any work.
    std::vector<std::size_t> ends;
    std::uint64_t tests = 0;
    std::size_t largest = 0;
    for (std::size_t group = 0; group < order.size();) {
        std::size_t end = group + 1;
        while (end < order.size() && keys[order[end]] == keys[order[group]]) ++end;
        const std::uint64_t n = end - group;  // at most the instance count: n * (n - 1) fits
        // Each instance is tested against those before it in its group, so a group of 4 costs 3 *
        // 4 / 2 = 6 tests.
        tests += n * (n - 1) / 2;
        if (tests > max_tests) {
            throw std::runtime_error("Collision GLB coplanar stacking needs more than " + std::to_string(max_tests) +
                                     " overlap tests");
        }
        largest = std::max<std::size_t>(largest, end - group);
        ends.push_back(end);
        group = end;
    }

    // Per group, in sort order: the plan boxes side by side, and each slot.
    // `taken` marks the slots of the overlapping earlier instances with the
    // current instance's stamp, so it is never cleared or reallocated.
    std::vector<PlanBox> boxes(largest);
    std::vector<std::size_t> group_slots(largest);
    std::vector<std::size_t> taken(largest + 1, 0);
    std::size_t stamp = 0;
    std::vector<std::size_t> slots(instances.size(), 0);
    std::size_t group = 0;
    for (const std::size_t end : ends) {
        const std::size_t n = end - group;
        for (std::size_t k = 0; k < n; ++k) {
            const CollisionMeshInstance& instance = instances[order[group + k]];
            boxes[k] = {instance.min[0], instance.max[0], instance.min[2], instance.max[2]};
        }
        group_slots[0] = 0;
        // The first instance has nothing before it and keeps slot 0. Stamps start at 1, so the
        // zeros that fill `taken` at first never look occupied.
        for (std::size_t i = 1; i < n; ++i) {
            const PlanBox b = boxes[i];
            ++stamp;
            for (std::size_t j = 0; j < i; ++j) {
                const PlanBox& a = boxes[j];
                // Instance j holds a slot of at most j < i: the scan below stops by i.
                if (a.max_x >= b.min_x && b.max_x >= a.min_x && a.max_z >= b.min_z && b.max_z >= a.min_z) {
                    taken[group_slots[j]] = stamp;
                }
            }
            std::size_t slot = 0;
            while (taken[slot] == stamp) ++slot;
            group_slots[i] = slot;
        }
        for (std::size_t k = 0; k < n; ++k) slots[order[group + k]] = group_slots[k];
        group = end;
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
        // Element 13 is the y translation: slot 3 raises an instance by 0.006. Tops in one group
        // differ by no more than about 0.001, so a step of 0.002 still separates neighbouring
        // slots. The min and max fields are not updated.
        instances[i].world[13] += static_cast<double>(slots[i]) * 0.002;
    }
}

GlbWalkContext make_glb_walk_context(const gltf::Asset& asset, const nlohmann::json& document,
                                     const NameSet& no_collision_names, const NameSet& cable_names,
                                     const DecorCollisionRules* decor) {
    // Designated initialisers must follow the declaration order of the struct's fields. The labels
    // vector has one entry more than there are nodes, reserved for the label a walk starts with.
    GlbWalkContext context{.path_marks = std::vector<std::uint8_t>(asset.nodes.size(), 0),
                           .name_has_hash = std::vector<std::uint8_t>(asset.nodes.size(), 0),
                           .local_matrices = std::vector<Matrix4>(asset.nodes.size()),
                           .local_matrix_read = std::vector<std::uint8_t>(asset.nodes.size(), 0),
                           .labels = std::vector<LabelDecisions>(asset.nodes.size() + 1),
                           .asset = asset,
                           .document = document,
                           .geometry = std::vector<std::vector<PrimitiveGeometry>>(asset.meshes.size()),
                           .primitives = std::vector<std::vector<PrimitiveFacts>>(asset.meshes.size()),
                           .primitive_name_bytes = 0,
                           .geometry_by_accessors = {},
                           .views = make_buffer_view_cache(asset),
                           .no_collision_names = no_collision_names,
                           .cable_names = cable_names,
                           .cable_triangles = 0,
                           .decor = decor,
                           .instances = {},
                           .depth = 0,
                           .node_visits = 0,
                           .max_instances = max_glb_instances,
                           .max_node_visits = max_glb_node_visits,
                           .max_primitive_name_bytes = max_glb_primitive_name_bytes};
    // Both tables get their full size before the walk, because instances and the accessor map will
    // point into them.
    for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
        context.geometry[m].resize(asset.meshes[m].primitives.size());
        context.primitives[m].resize(asset.meshes[m].primitives.size());
    }
    for (std::size_t n = 0; n < asset.nodes.size(); ++n) {
        context.name_has_hash[n] = asset.nodes[n].name.find('#') != std::string::npos;
    }
    return context;
}

std::pair<ArtMesh, std::size_t> build_glb_collision_triangles(const gltf::Asset& asset,
                                                              const nlohmann::json& document,
                                                              const NameSet& no_collision_names,
                                                              const NameSet& cable_names,
                                                              const DecorCollisionRules* decor) {
    GlbWalkContext context = make_glb_walk_context(asset, document, no_collision_names, cable_names, decor);
    const gltf::Scene& scene = gltf::element_at(asset.scenes, asset.default_scene.value_or(0),
                                                "the glTF document names a scene that does not exist");
    // Each root starts from an empty label and the identity matrix. The instances of all roots
    // gather in one list, so stacking also compares pieces from different roots.
    for (const std::size_t root : scene.nodes) walk_collision_glb_node(context, root, std::string(), identity_matrix);

    // Every geometry is read: the decoded views are no longer needed while the
    // (much larger) triangle lists are filled.
    context.views = BufferViewCache{};
    // Must run after the last root and before the triangles are built, since it needs the whole
    // list and its lift reaches the vertices through the world matrix.
    stack_coplanar_instances(context.instances);
    write_instance_log(context.instances);

    // Counting first lets the limit be applied before the large arrays are allocated, and lets
    // each be reserved to its exact size.
    std::size_t total = 0;
    for (const CollisionMeshInstance& instance : context.instances) {
        if (instance.include) total += instance.geometry->triangle_count();
    }
    if (total > max_glb_art_triangles) {
        throw std::runtime_error("Collision GLB has more than " + std::to_string(max_glb_art_triangles) +
                                 " art triangles");
    }
    ArtMesh art;
    art.triangles.reserve(total);
    art.surface_ids.reserve(total);
    art.no_collision.reserve(total);
    art.ignore_pawn.reserve(total);

    for (const CollisionMeshInstance& instance : context.instances) {
        if (!instance.include) continue;
        const PrimitiveGeometry& geometry = *instance.geometry;
        const Matrix4& m = instance.world;
        const bool mirrored = determinant3(m) < 0;
        const std::size_t triangles = geometry.triangle_count();
        for (std::size_t t = 0; t < triangles; ++t) {
            Vec3f corners[3];
            for (std::size_t c = 0; c < 3; ++c) {
                // Mirroring reverses the winding, so corners 1 and 2 trade places: c = 0, 1, 2
                // reads slots 0, 2, 1. The triangle then keeps the facing it had in the model.
                const std::size_t slot = mirrored && c > 0 ? 3 - c : c;
                const std::size_t index = geometry.indices.empty() ? 3 * t + slot : geometry.indices[3 * t + slot];
                // Snapping comes before the transform, because the integer grid exists only in the
                // primitive's own space.
                const auto q = transform(m, snap_position(vertex(geometry, index), instance.divisor));
                for (const double value : q) {
                    // Written as a negated comparison so that NaN, which fails any ordering test,
                    // is refused along with values too large for a float.
                    if (!(std::fabs(value) <= float32_max)) {
                        throw std::runtime_error("Invalid transformed collision vertex");
                    }
                }
                corners[c] = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
            }
            // The four lists run in parallel: entry n of each describes the same triangle, so they
            // must be extended together.
            art.triangles.push_back({corners[0], corners[1], corners[2]});
            art.surface_ids.push_back(instance.surface_id);
            art.no_collision.push_back(instance.no_collision);
            art.ignore_pawn.push_back(instance.ignore_pawn);
        }
    }
    return {std::move(art), context.cable_triangles};
}

}  // namespace qz::sim
