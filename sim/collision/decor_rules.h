#pragma once
// Decor collision rules: per map, which decorative mesh nodes of its model
// have no collision and which ones the player capsule ignores.
//
// The rules come from the JSON file named by QUOREL_DECOR_COLLISION_FILE or,
// when that is unset, empty or cannot be opened, from the built-in document.
// Load time only; the process-wide table is built once and then only read.

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace qz::sim {

struct DecorCollisionRules {
    std::unordered_set<std::string> noCollisionBases;  // node names without their "__c" copy suffix
    std::unordered_set<std::string> ignorePawnBases;
    std::unordered_set<std::string> noCollisionNodes;  // full node names, copy suffix included
    std::unordered_set<std::string> ignorePawnNodes;
    std::unordered_set<std::string> noCollisionIsm;    // names of nodes without a copy suffix
    std::unordered_set<std::string> ignorePawnIsm;
};

// Map name -> rules, in key order.
using DecorCollisionRulesByMap = std::map<std::string, DecorCollisionRules>;

// The built-in document: a pretty-printed JSON object keyed by map name.
std::string_view embedded_decor_collision_document();

// Builds the rules from a parsed document. A map whose value is not an object
// gets empty rules; under each of the six keys an array's elements, an
// object's values or a single value are names, null is none, and every name
// must be a string (else the JSON library's type error). A document that is
// not an object throws std::runtime_error "Decor collision rules must be a JSON object".
DecorCollisionRulesByMap parse_decor_collision_rules(const nlohmann::json& document);

// Reads QUOREL_DECOR_COLLISION_FILE (strict JSON; parse errors propagate) or
// the built-in document, and parses it. Every call reads afresh.
DecorCollisionRulesByMap load_decor_collision_rules();

// The process-wide rules: load_decor_collision_rules() on the first call
// (safe under concurrent first calls); a throwing first call leaves it
// unbuilt, so the next call tries again.
const DecorCollisionRulesByMap& decor_collision_rules();

}  // namespace qz::sim
