// Writes the sample content (the maps "atrium" and "bonsai" with their spawn
// documents and duel scene lists) below a root folder, by default the source
// tree this program was built from:
//   write_sample_content [root]
// Prints each file written with its size.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "tools/mapgen/sample_maps.h"

int main(int argc, char** argv) {
    try {
        const std::filesystem::path root =
            argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(QZ_SOURCE_DIR);
        for (const auto& path : qz::mapgen::write_sample_content(root)) {
            std::printf("%s %ju bytes\n", path.generic_string().c_str(),
                        static_cast<std::uintmax_t>(std::filesystem::file_size(root / path)));
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
