/*
 * Asks the environment and the operating system how many jobs to run, how much memory there is and
 * how many children the descriptor limit allows. Each question has a fallback when the system
 * gives no answer: one job, zero bytes, or the number wanted.
 */
#include "host/machine.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kel::host {
namespace {

// Descriptors kel holds per running child (three pipes and a process descriptor) and for
// itself (standard streams, the output file, the module probe, a fork's other pipe ends).
constexpr std::uint64_t fds_per_child = 4;
constexpr std::uint64_t fds_for_kel = 32;

} // namespace

unsigned default_jobs() {
    if (const char* slurm = std::getenv("SLURM_CPUS_PER_TASK")) {
        unsigned value = 0;
        const char* end = slurm + std::strlen(slurm);
        auto [stop, ec] = std::from_chars(slurm, end, value);
        // The whole value must be a positive number that fits; text such as "8x", a zero or an
        // overflow falls through to the affinity mask.
        if (ec == std::errc{} && stop == end && value > 0) return value;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    return 1;
}

std::uint64_t machine_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell, which must not be turned into a huge unsigned
    // number.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint64_t jobs_within_open_file_limit(std::uint64_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    auto room = [](rlim_t limit) -> std::uint64_t {
        if (limit == RLIM_INFINITY) return UINT64_MAX;
        // A limit of 1024 leaves (1024 - 32) / 4 = 248 children; the comparison before it keeps
        // the subtraction from wrapping.
        return limit > fds_for_kel ? (limit - fds_for_kel) / fds_per_child : 0;
    };
    if (room(files.rlim_cur) < wanted && files.rlim_cur != files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        // Reads back what is in force, so a refused setrlimit simply leaves the old limit to count
        // with.
        getrlimit(RLIMIT_NOFILE, &files);
    }
    std::uint64_t most = room(files.rlim_cur);
    // Gives one job even when the limit leaves no room by this estimate, and never more than
    // wanted.
    return most < wanted ? (most == 0 ? 1 : most) : wanted;
}

} // namespace kel::host
