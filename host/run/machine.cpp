/*
 * Works out how much a benchmark may run at once. Three independent questions are answered from
 * the system: CPUs from an environment variable or the affinity mask, memory from physical pages
 * and the control groups, children from the open-file limit. The memory path goes from
 * machine_memory through cgroup_memory_limit, which parses the membership text, to lowest_limit,
 * which climbs the group folders reading one file in each. On that path 0 stands for no limit or
 * not known, so a 0 is skipped when a minimum is taken and never wins it.
 */
#include <host/run/machine.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace kel::host {
namespace {

// Descriptors kel holds per running child (three pipes and a process descriptor) and for
// itself (standard streams, the output file, the module probe, a fork's other pipe ends).
constexpr std::uint64_t fds_per_child = 4;
constexpr std::uint64_t fds_for_kel = 32;

// The number a cgroup file holds ("max" and unreadable files are no limit: 0).
std::uint64_t limit_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    // The whole word has to be a number that fits 64 bits. "max" stops at its first letter and
    // "12k" after two digits, so both give 0, as an out-of-range number does.
    if (!(in >> word)) return 0;
    std::uint64_t value = 0;
    auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc{} && stop == word.data() + word.size() ? value : 0;
}

// The lowest limit of `name` in the folder `group` under `root` and in each folder above it,
// up to `root` itself.
std::uint64_t lowest_limit(const std::filesystem::path& root, const std::string& group,
                           const char* name) {
    std::uint64_t lowest = 0;
    // The group path starts with a slash, and appending an absolute path would replace `root`
    // altogether, so the slash is taken off first.
    std::filesystem::path below = std::filesystem::path(group).relative_path().lexically_normal();
    for (;;) {
        std::uint64_t limit = limit_in(root / below / name);
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
        // The test comes after the read, so `root` itself is read too: the group "/a/b" reads a/b,
        // then a, then the root folder. An ancestor's limit binds its descendants, hence the
        // climb.
        if (below.empty() || below == ".") break;
        below = below.parent_path();
    }
    return lowest;
}

} // namespace

std::uint64_t cgroup_memory_limit(const std::string& cgroup_root, const std::string& proc_cgroup) {
    std::filesystem::path root(cgroup_root);
    std::uint64_t lowest = 0;
    auto keep = [&lowest](std::uint64_t limit) {
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
    };
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first two colons separate, so a group path may hold colons of its own. "0::/a"
        // has them at 1 and 2, which leaves the controllers empty and the group "/a".
        std::size_t first = line.find(':');
        std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string group = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            keep(lowest_limit(root, group, "memory.max"));
            keep(lowest_limit(root / "unified", group, "memory.max"));
        } else if (controllers == "memory") {
            keep(lowest_limit(root / "memory", group, "memory.limit_in_bytes"));
        }
    }
    return lowest;
}

unsigned default_jobs() {
    // A value is taken only when all of it is a positive number. "0", an empty string or "4x"
    // falls through to the affinity mask.
    if (const char* slurm = std::getenv("SLURM_CPUS_PER_TASK")) {
        unsigned value = 0;
        const char* end = slurm + std::strlen(slurm);
        auto [stop, ec] = std::from_chars(slurm, end, value);
        if (ec == std::errc{} && stop == end && value > 0) return value;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The call can fail, for one when the kernel's mask is larger than cpu_set_t; the answer is
    // then a single job.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    return 1;
}

std::uint64_t machine_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for what it cannot tell, so both signs are checked before the casts to
    // unsigned.
    std::uint64_t physical =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : 0;
    std::ifstream self("/proc/self/cgroup");
    std::stringstream text;
    text << self.rdbuf();
    std::uint64_t limit = cgroup_memory_limit("/sys/fs/cgroup", text.str());
    // A v1 group without a limit reports a huge number rather than "max"; comparing with the known
    // physical memory drops it.
    if (limit != 0 && (physical == 0 || limit < physical)) return limit;
    return physical;
}

std::uint64_t jobs_within_open_file_limit(std::uint64_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    // Children that fit under a limit: 1024 leaves 992 after kel's own 32, so 248 children. A
    // limit of 32 or less leaves none, and the comparison before the subtraction keeps it from
    // wrapping.
    auto room = [](rlim_t limit) -> std::uint64_t {
        if (limit == RLIM_INFINITY) return UINT64_MAX;
        return limit > fds_for_kel ? (limit - fds_for_kel) / fds_per_child : 0;
    };
    if (room(files.rlim_cur) < wanted && files.rlim_cur != files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        // Read again because raising may be refused, and `files` would then still hold the value
        // asked for, not the one in force.
        getrlimit(RLIMIT_NOFILE, &files);
    }
    std::uint64_t most = room(files.rlim_cur);
    // With no room at all the answer is still 1 for any positive `wanted`, so a caller gets at
    // least one child to try.
    return most < wanted ? (most == 0 ? 1 : most) : wanted;
}

} // namespace kel::host
