#pragma once
// The base64 encoder moved to the map writer (tools/mapgen/base64_text.h);
// this name stays for the tests and fuzz targets that include it here.

#include "tools/mapgen/base64_text.h"

namespace qz::test {

using qz::mapgen::base64_text;

}  // namespace qz::test
