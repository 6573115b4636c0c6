// SHA-256 digests (OpenSSL's libcrypto) as 64 lower-case hex digits: the identity of a module
// file in every record that kel writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <host/io/error.h>

namespace kel::host {

// The digest of `bytes`; std::runtime_error when libcrypto fails (it does only out of memory).
std::string sha256_hex(std::string_view bytes);

// Calls `piece` with the bytes of the regular file at `path`, in order, in pieces; a FIFO or a
// device is refused unread. An error "PATH: reason" (status exit_input) when it cannot be read.
Result<void> read_regular_file(const std::string& path,
                               const std::function<void(std::string_view)>& piece);

// The digest of the file at `path`, read in pieces; an error "PATH: reason" (status
// exit_input) when it cannot be read, exit_host_failure when libcrypto fails.
Result<std::string> sha256_of_file(const std::string& path);

} // namespace kel::host
