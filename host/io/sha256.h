// SHA-256 digests (OpenSSL's libcrypto) as 64 lower-case hex digits: the identity of a module
// file in every record that kel writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::host {

// The digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The digest of the file at `path`, read in pieces; nullopt with `error` set to
// "PATH: reason" when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path, std::string* error);

} // namespace kel::host
