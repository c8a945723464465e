#pragma once
// A small "upstream.json"-shaped document whose "abilities" object sets every
// key the ability rules read, with values chosen so that the ability tests
// can reason in whole ticks (see the comments in the .cpp).

#include <string_view>

#include <nlohmann/json.hpp>

#include "sim/abilities/ability_rules.h"

namespace qz::test {

// The document as text, as it would sit in the rulesets folder.
std::string_view ability_document_text();

// The parsed document; tests edit a copy to make faulty variants.
nlohmann::json ability_document();

// parse_ability_rules of the document.
sim::AbilityRules ability_rules();

}  // namespace qz::test
