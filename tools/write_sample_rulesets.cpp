// Writes the generated sample rulesets (tools/sample_rulesets.h) into
// data/rulesets of the source tree, or into the folder given as the only
// argument. Run it after changing the generator and commit its output.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "tools/sample_rulesets.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [output folder]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder =
            argc == 2 ? std::filesystem::path(argv[1]) : std::filesystem::path(QZ_SOURCE_DIR) / "data" / "rulesets";
        std::filesystem::create_directories(folder);
        for (const qz::tools::GeneratedFile& file : qz::tools::sample_ruleset_files()) {
            const std::filesystem::path path = folder / file.name;
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(file.text.data(), static_cast<std::streamsize>(file.text.size()));
            out.close();
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
                return 1;
            }
            std::printf("wrote %s (%zu bytes)\n", path.string().c_str(), file.text.size());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
