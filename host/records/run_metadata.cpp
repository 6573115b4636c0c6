/*
 * Gathers the facts from the C library, uname and /proc, and the version and commit from macros
 * fixed at build time. The lookups of host name, CPU and kernel fall back to "unknown", so
 * metadata_here has no error to return and a run is not stopped by them.
 */
#include <host/records/run_metadata.h>

#include <ctime>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/kel_version.h"

namespace kel::host {
namespace {

std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string host_name() {
    // The zeroed array and the size one byte short keep the name terminated even where gethostname
    // cuts a long one without ending it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

// The first "model name" of /proc/cpuinfo ("unknown" where there is none, as on some ARM
// kernels).
std::string cpu_model() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        // Skips the padding after the colon: "model name\t: Foo 3000" gives "Foo 3000".
        std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string("unknown") : line.substr(start);
    }
    return "unknown";
}

std::string kernel() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    return fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine);
}

} // namespace

const char* kel_version() {
    return KEL_VERSION;
}

const char* kel_commit() {
    return KEL_COMMIT;
}

RunMetadata metadata_here(const std::vector<std::string>& command_line) {
    RunMetadata m;
    m.kel_version = kel_version();
    m.kel_commit = kel_commit();
    m.date = utc_now();
    m.host = host_name();
    m.cpu_model = cpu_model();
    m.kernel = kernel();
    m.command_line = command_line;
    return m;
}

} // namespace kel::host
