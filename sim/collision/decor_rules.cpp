/*
 * Turns a JSON document into per-map sets of node names and keeps one shared table of them. The
 * shared accessor calls the loader once, the loader picks the override file or the built-in text,
 * and both go through the same parser, so they obey the same shape rules.
 */
#include "sim/collision/decor_rules.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/json_parse.h"

namespace qz::sim {
namespace {

// Iterating an object yields its values, so its keys are dropped. Repeated names collapse in the
// set.
void add_names(const nlohmann::json& value, std::unordered_set<std::string>& names) {
    if (value.is_null()) return;
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) names.insert(element.get<std::string>());
        return;
    }
    names.insert(value.get<std::string>());
}

}  // namespace

DecorCollisionRulesByMap parse_decor_collision_rules(const nlohmann::json& document) {
    if (!document.is_object()) throw std::runtime_error("Decor collision rules must be a JSON object");
    DecorCollisionRulesByMap result;
    for (const auto& [map, value] : document.items()) {
        DecorCollisionRules rules;
        if (value.is_object()) {
            // The pointers refer to this iteration's rules, so they must be used before the move
            // into the result below.
            const std::pair<const char*, std::unordered_set<std::string>*> sets[] = {
                {"noCollisionBases", &rules.noCollisionBases}, {"ignorePawnBases", &rules.ignorePawnBases},
                {"noCollisionNodes", &rules.noCollisionNodes}, {"ignorePawnNodes", &rules.ignorePawnNodes},
                {"noCollisionIsm", &rules.noCollisionIsm},     {"ignorePawnIsm", &rules.ignorePawnIsm},
            };
            for (const auto& [key, names] : sets) {
                // A missing key leaves its set empty, and a key outside the table is ignored
                // without an error.
                const auto it = value.find(key);
                if (it != value.end()) add_names(*it, *names);
            }
        }
        result.emplace(map, std::move(rules));
    }
    return result;
}

DecorCollisionRulesByMap load_decor_collision_rules() {
    const char* variable = std::getenv("QUOREL_DECOR_COLLISION_FILE");
    std::ifstream file;
    if (variable != nullptr && *variable != '\0') {
        // A folder opens as a stream that fails on its first read: treat it as unopenable.
        std::error_code ignored;
        // With the error_code overload a missing path gives false instead of throwing; the open
        // then fails and the built-in document is used.
        if (!std::filesystem::is_directory(variable, ignored)) file.open(variable, std::ios::binary);
    }
    if (file.is_open()) {
        return parse_decor_collision_rules(qz::parse_json(file));
    }
    return parse_decor_collision_rules(
        nlohmann::json::parse(embedded_decor_collision_document(), nullptr, true, /*ignore_comments=*/false));
}

const DecorCollisionRulesByMap& decor_collision_rules() {
    static const DecorCollisionRulesByMap rules = load_decor_collision_rules();
    return rules;
}

}  // namespace qz::sim
