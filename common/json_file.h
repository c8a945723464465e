#pragma once
// Reading one JSON document from a file.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qz {

// Parses the whole file strictly as exactly one JSON value with parse_json
// (no comments, nothing but whitespace after the value, at most
// max_json_depth levels of nesting). A file that cannot be opened (a
// missing file, a folder, no permission) throws std::filesystem::filesystem_error
// "Cannot open JSON file" with the path and std::io_errc::stream; the JSON
// library's parse errors pass through unchanged.
nlohmann::json read_json_file(const std::filesystem::path& path);

// The whole file's bytes for a reader of its own, opened as read_json_file
// opens it and with its error for a file that cannot be opened. A read that
// fails midway ends the text there, as it ends read_json_file's stream.
std::string read_json_file_text(const std::filesystem::path& path);

}  // namespace qz
