#include "common/json_file.h"

#include <fstream>
#include <ios>
#include <iterator>
#include <system_error>

#include "common/json_parse.h"

namespace qz {
namespace {

std::ifstream open_json_file(const std::filesystem::path& path) {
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
    return stream;
}

}  // namespace

nlohmann::json read_json_file(const std::filesystem::path& path) {
    std::ifstream stream = open_json_file(path);
    return parse_json(stream);
}

std::string read_json_file_text(const std::filesystem::path& path) {
    std::ifstream stream = open_json_file(path);
    std::string text;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > 0 && size < text.max_size()) {
        text.resize(static_cast<std::size_t>(size));
        stream.read(text.data(), static_cast<std::streamsize>(size));
        text.resize(static_cast<std::size_t>(stream.gcount()));
    }
    // Whatever the size did not cover (a file that grew, or one whose size
    // could not be read).
    if (stream) text.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return text;
}

}  // namespace qz
