/*
 * Checks the decor collision rules: their built-in JSON document, the parser that turns JSON into
 * sets of names for a map, and the loader that picks between a file and the built-in document. The
 * parser tests hand over JSON values directly, while the loader tests steer it through an
 * environment variable held by a scope guard. That variable is state of the whole process, so the
 * guard has to be alive while the loader runs. Expected names and counts are pinned, so a change
 * to the built-in document needs a matching change here.
 */
#include "sim/collision/decor_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// Sets QUOREL_DECOR_COLLISION_FILE for one test and restores it afterwards.
class DecorFileVariable {
public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. A null value removes the variable, while an empty string sets it to empty; the
    // loader tests need both states.
    explicit DecorFileVariable(const char* value) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
    }
    // Guards that overlap in one scope are destroyed in reverse order, so the later one puts back
    // the earlier one's value before the original returns.
    ~DecorFileVariable() {
        if (saved_) {
            setenv(name, saved_->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    static constexpr const char* name = "QUOREL_DECOR_COLLISION_FILE";
    // Empty when the variable was not set at all, which the destructor must tell apart from a
    // variable set to an empty string.
    std::optional<std::string> saved_;
};

TEST(DecorRulesTest, BuiltInDocumentCoversElevenMapsWithTheTellingRows) {
    const json document = json::parse(embedded_decor_collision_document());
    ASSERT_EQ(document.size(), 11u);
    const char* keys[] = {"noCollisionBases", "ignorePawnBases", "noCollisionNodes",
                          "ignorePawnNodes",  "noCollisionIsm",  "ignorePawnIsm"};
    // Summed over the maps, so the later expectation of 1 means a single ISM name in the whole
    // document.
    std::size_t ism = 0;
    for (const auto& [map, rules] : document.items()) {
        ASSERT_EQ(rules.size(), 6u) << map;
        // Each map holds the six lists.
        for (const char* key : keys) {
            ASSERT_TRUE(rules.at(key).is_array()) << map << " " << key;
        }
        ism += rules["noCollisionIsm"].size() + rules["ignorePawnIsm"].size();
        for (const auto& name : rules["noCollisionNodes"]) EXPECT_NE(name.get<std::string>().find("__c"), std::string::npos);
        for (const auto& name : rules["ignorePawnNodes"]) EXPECT_NE(name.get<std::string>().find("__c"), std::string::npos);
        for (const auto& name : rules["noCollisionBases"]) EXPECT_EQ(name.get<std::string>().find("__c"), std::string::npos);
        for (const auto& name : rules["ignorePawnBases"]) EXPECT_EQ(name.get<std::string>().find("__c"), std::string::npos);
    }
    EXPECT_EQ(ism, 1u);
    const std::string text(embedded_decor_collision_document());
    // Key order is checked on the raw text because json objects sort their keys, so the parsed
    // document no longer shows the stored order.
    EXPECT_LT(text.find("\"noCollisionBases\""), text.find("\"ignorePawnBases\""));
    EXPECT_LT(text.find("\"ignorePawnNodes\""), text.find("\"noCollisionIsm\""));

    const auto rules = parse_decor_collision_rules(document);
    for (const char* map : {"atrium", "bonsai", "duality", "infinity", "jam", "juliett", "pitt", "plummet", "port",
                            "rook", "triad"}) {
        EXPECT_EQ(rules.count(map), 1u) << map;
    }
    // The override test below uses this map name, so its absence here lets that test tell a loaded
    // file from the built-in document.
    EXPECT_EQ(rules.count("canyon"), 0u);
    const DecorCollisionRules& atrium = rules.at("atrium");
    EXPECT_EQ(atrium.noCollisionBases.count("ARamp_0_FramePostB"), 1u);
    EXPECT_EQ(atrium.noCollisionBases.count("ARubble_0_BrokenTilesA"), 1u);
    EXPECT_EQ(atrium.noCollisionBases.count("AScaffold_0_WiringA"), 1u);
    EXPECT_EQ(atrium.ignorePawnBases.count("ABombsite_0_Arch"), 1u);
    EXPECT_EQ(atrium.ignorePawnBases.count("ACUnit_0_A"), 1u);
    EXPECT_EQ(atrium.ignorePawnNodes.count("AScaffold_10_PlatformBaseB__c5305"), 1u);
    EXPECT_EQ(atrium.ignorePawnNodes.count("AWoodenBeam_0__c6538"), 1u);
    EXPECT_EQ(rules.at("rook").noCollisionNodes.count("Crystals_0_CrystalConveyorBucketA__c1778"), 1u);
    EXPECT_EQ(rules.at("triad").ignorePawnIsm.count("Rocks_2_GroundAlphaB"), 1u);
}

// From an object the values are taken and the keys dropped: {"k": "N__c1"} yields N__c1. The
// number under an unknown key is ignored, although a number under a known key throws.
TEST(DecorRulesTest, ListsMayBeArraysObjectsBareStringsOrNull) {
    const json document = {{"a",
                            {{"noCollisionBases", {"X", "Y"}},
                             {"ignorePawnBases", "Bare"},
                             {"noCollisionNodes", {{"k", "N__c1"}}},
                             {"ignorePawnNodes", nullptr},
                             {"unknown", 5}}},
                           {"b", 17}};
    const auto rules = parse_decor_collision_rules(document);
    const DecorCollisionRules& a = rules.at("a");
    EXPECT_EQ(a.noCollisionBases, (std::unordered_set<std::string>{"X", "Y"}));
    EXPECT_EQ(a.ignorePawnBases, (std::unordered_set<std::string>{"Bare"}));
    EXPECT_EQ(a.noCollisionNodes, (std::unordered_set<std::string>{"N__c1"}));
    EXPECT_TRUE(a.ignorePawnNodes.empty());
    const DecorCollisionRules& b = rules.at("b");  // not an object: empty rules
    EXPECT_TRUE(b.noCollisionBases.empty() && b.ignorePawnIsm.empty());
}

TEST(DecorRulesTest, NamesMustBeStrings) {
    try {
        parse_decor_collision_rules({{"a", {{"noCollisionIsm", {"ok", 3}}}}});
        FAIL() << "no error";
    } catch (const json::type_error& error) {
        EXPECT_NE(std::string(error.what()).find("type must be string, but is number"), std::string::npos);
    }
    EXPECT_THROW(parse_decor_collision_rules({{"a", {{"ignorePawnIsm", 3}}}}), json::type_error);
    // The root must be an object. json exceptions do not derive from std::runtime_error, so this
    // expects a different error from the two above.
    EXPECT_THROW(parse_decor_collision_rules(json::array()), std::runtime_error);
}

TEST(DecorRulesTest, VariableUnsetEmptyOrMissingFileUsesTheBuiltInDocument) {
    test::TempDir dir;
    const std::string missing = (dir.path() / "none.json").string();
    // Four ways to have no usable file: variable unset, variable empty, a path that does not
    // exist, and a directory.
    for (const char* value : {static_cast<const char*>(nullptr), "", missing.c_str(), dir.path().c_str()}) {
        DecorFileVariable variable(value);
        const auto rules = load_decor_collision_rules();
        EXPECT_EQ(rules.size(), 11u);
        EXPECT_EQ(rules.at("triad").ignorePawnIsm.count("Rocks_2_GroundAlphaB"), 1u);
    }
}

TEST(DecorRulesTest, VariableNamesTheFileInUse) {
    test::TempDir dir;
    const auto path = dir.write("decor.json", R"({"canyon": {"noCollisionIsm": "Rock"}})");
    DecorFileVariable variable(path.c_str());
    const auto rules = load_decor_collision_rules();
    // A size of 1 shows that the file replaces the built-in maps and is not merged into them.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.at("canyon").noCollisionIsm.count("Rock"), 1u);

    // A file that can be read but holds invalid JSON is an error; it does not fall back to the
    // built-in document.
    const auto bad = dir.write("bad.json", R"({"canyon": {}} // comment)");
    DecorFileVariable broken(bad.c_str());
    EXPECT_THROW(load_decor_collision_rules(), json::parse_error);
}

}  // namespace
}  // namespace qz::sim
