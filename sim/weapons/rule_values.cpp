#include "sim/weapons/rule_values.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qz::sim {

void refuse_weapon_rule(std::string_view text, std::string_view key) {
    std::string message(text);
    message += key;
    throw std::runtime_error(message);
}

double rule_number(const nlohmann::json& value, std::string_view key) {
    const double number = value.get<double>();
    // Files cannot hold NaN or infinities (the parser refuses overflowing
    // numbers), but documents built in code can; every later comparison and
    // tick conversion assumes finite values.
    if (!std::isfinite(number)) refuse_weapon_rule("Nonfinite weapon rule ", key);
    return number;
}

double rule_number_at(const nlohmann::json& object, const char* key) {
    return rule_number(object.at(key), key);
}

std::int32_t rule_int32_at(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_float()) {
        const double number = rule_number(value, key);
        const double whole = std::trunc(number);
        // Converting a real outside the int32 range is undefined behaviour.
        if (whole < static_cast<double>(lowest) || whole > static_cast<double>(highest)) {
            refuse_weapon_rule("Weapon rule out of range: ", key);
        }
        return static_cast<std::int32_t>(whole);
    }
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest)) {
            refuse_weapon_rule("Weapon rule out of range: ", key);
        }
        return static_cast<std::int32_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        if (number < lowest || number > highest) refuse_weapon_rule("Weapon rule out of range: ", key);
        return static_cast<std::int32_t>(number);
    }
    return value.get<std::int32_t>();  // not a number: the library's type error
}

bool rule_bool_at(const nlohmann::json& object, const char* key) {
    return object.at(key).get<bool>();
}

}  // namespace qz::sim
