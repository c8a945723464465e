#include "common/json_file.h"

#include <fstream>
#include <ios>
#include <system_error>

#include "common/json_parse.h"

namespace qz {

nlohmann::json read_json_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::ifstream stream;
    // On Linux a folder opens as a stream that fails on the first read; treat
    // it like a file that is not there rather than as empty input.
    if (!std::filesystem::is_directory(path, ignored)) {
        stream.open(path, std::ios::in | std::ios::binary);
    }
    if (!stream.is_open()) {
        throw std::filesystem::filesystem_error("Cannot open JSON file", path,
                                                std::make_error_code(std::io_errc::stream));
    }
    return parse_json(stream);
}

}  // namespace qz
