// SHA-256 digests (OpenSSL's libcrypto) as 64 lower-case hex digits: the identity of a module
// file in every record that kel writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kel::host {

// The digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Calls `piece` with the bytes of the regular file at `path`, in order, in pieces; a FIFO or a
// device is refused unread. nullopt once all is read, otherwise "PATH: reason".
std::optional<std::string> read_regular_file(const std::string& path,
                                             const std::function<void(std::string_view)>& piece);

// The digest of the file at `path`, read in pieces; nullopt with `error` set to
// "PATH: reason" when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path, std::string* error);

} // namespace kel::host
