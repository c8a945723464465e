/*
 * Reads the elements by index through rule_number, so entries past the seventh are ignored and a
 * shorter array throws.
 */
#include "sim/weapons/move_state_table.h"

#include "sim/weapons/rule_values.h"

namespace qz::sim {

MoveStateTable parse_move_state_table(const nlohmann::json& value, std::string_view key) {
    MoveStateTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = rule_number(value.at(i), key);
    return table;
}

}  // namespace qz::sim
