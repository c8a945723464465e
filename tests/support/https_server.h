#pragma once
// A local HTTPS server for tests of the real curl: tests/support/
// https_test_server.py run by the system's python3 on 127.0.0.1, with a
// self-signed certificate for 127.0.0.1 made at start by the openssl command.
// The test trusts it through CURL_CA_BUNDLE (set by the constructor, restored
// by the destructor). The first path segment of a URL picks the answer (see
// the script); the rest names a file below the served folder.
//
// Free of GoogleTest; throws std::runtime_error when the server cannot start.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace qz::test {

class LocalHttpsServer {
public:
    explicit LocalHttpsServer(std::filesystem::path served_root);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>/<mode>/"
    std::string url(std::string_view mode) const;
    const std::filesystem::path& certificate() const { return certificate_; }

private:
    TempDir keys_;
    std::filesystem::path certificate_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::optional<std::string> saved_bundle_;
};

}  // namespace qz::test
