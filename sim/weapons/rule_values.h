#pragma once
// Strict readers of the numbers in weapon rule documents, shared by the
// weapon rule parsers.
//
// Type errors, missing keys and short arrays are the JSON library's own
// exceptions, passed on unchanged. On top of them these readers refuse values
// the firing code could not work with: a non-finite number throws
// std::runtime_error "Nonfinite weapon rule " + key, and an integer field whose
// value does not fit int32 throws std::runtime_error
// "Weapon rule out of range: " + key. `key` names the JSON key the value came
// from.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz::sim {

// The value as f64; it must be a number (or the library's type error) and finite.
double rule_number(const nlohmann::json& value, std::string_view key);
// `object`.at(key) as a finite f64.
double rule_number_at(const nlohmann::json& object, const char* key);
// An int32 field: an integer, or a real whose integer part is taken. Either
// must fit int32.
std::int32_t rule_int32_at(const nlohmann::json& object, const char* key);
// `object`.at(key) as a boolean (the library's type error otherwise).
bool rule_bool_at(const nlohmann::json& object, const char* key);

[[noreturn]] void refuse_weapon_rule(std::string_view text, std::string_view key);

}  // namespace qz::sim
