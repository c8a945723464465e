// The built-in decor collision rules: per map, the mesh nodes of its model
// that have no collision or that the player capsule ignores. Map content.

#include "sim/collision/decor_rules.h"

namespace qz::sim {

// An entry lands in the set named by its key: "atrium" parses to three noCollisionBases, three
// ignorePawnBases, one noCollisionNodes, two ignorePawnNodes and two empty sets. Names under the
// two Nodes keys carry their "__c" number, as in "AWoodenBeam_0__c6538", while those under the
// Bases and Ism keys have none. The text must stay strict JSON, without comments or trailing
// commas, because the loader parses it with exceptions on and a slip throws when no override file
// is opened. The raw literal ends only at its closing delimiter, so quotes inside need no escapes.
std::string_view embedded_decor_collision_document() {
    static constexpr std::string_view document = R"json({
  "atrium": {
    "noCollisionBases": [
      "ARamp_0_FramePostB",
      "ARubble_0_BrokenTilesA",
      "AScaffold_0_WiringA"
    ],
    "ignorePawnBases": [
      "ABombsite_0_Arch",
      "ACUnit_0_A",
      "SampleRailing_0_PostA"
    ],
    "noCollisionNodes": [
      "SampleFoliage_0_GrassTuftA__c1"
    ],
    "ignorePawnNodes": [
      "AScaffold_10_PlatformBaseB__c5305",
      "AWoodenBeam_0__c6538"
    ],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "bonsai": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "duality": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "infinity": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "jam": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "juliett": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "pitt": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "plummet": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "port": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "rook": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [
      "Crystals_0_CrystalConveyorBucketA__c1778"
    ],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": []
  },
  "triad": {
    "noCollisionBases": [],
    "ignorePawnBases": [],
    "noCollisionNodes": [],
    "ignorePawnNodes": [],
    "noCollisionIsm": [],
    "ignorePawnIsm": [
      "Rocks_2_GroundAlphaB"
    ]
  }
}
)json";
    // Only the pointer and length are copied. The literal has static storage, so the view stays
    // valid after the return and for the rest of the program.
    return document;
}

}  // namespace qz::sim
