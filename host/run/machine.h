// What the machine gives a benchmark: CPUs, memory and open files.
#pragma once

#include <cstdint>
#include <string>

namespace kel::host {

// SLURM_CPUS_PER_TASK when it is set to a positive number, otherwise the CPUs this process
// may run on (sched_getaffinity), at least 1.
unsigned default_jobs();

// The memory this process may use in bytes (0 when unknown): the machine's physical memory, or
// its control group's limit when that is lower (see cgroup_memory_limit).
std::uint64_t machine_memory();

// The lowest memory limit of the control group named in `proc_cgroup` (the text of
// /proc/self/cgroup) and of its ancestors, read under `cgroup_root` (/sys/fs/cgroup): for
// cgroup v2 ("0::PATH") each memory.max, also under the hybrid layout's unified/, for v1
// ("N:memory:PATH") memory.limit_in_bytes, also at the root of the memory hierarchy (a
// container sees its own group there). 0 when no limit is set.
std::uint64_t cgroup_memory_limit(const std::string& cgroup_root, const std::string& proc_cgroup);

// The most children that the open-file limit allows at once, after raising the soft limit to
// the hard one if that is needed for `wanted`.
std::uint64_t jobs_within_open_file_limit(std::uint64_t wanted);

} // namespace kel::host
