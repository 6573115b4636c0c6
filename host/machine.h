// What the machine gives a benchmark: CPUs, memory and open files.
#pragma once

#include <cstdint>

namespace kel::host {

// SLURM_CPUS_PER_TASK when it is set to a positive number, otherwise the CPUs this process
// may run on (sched_getaffinity), at least 1.
unsigned default_jobs();

// The machine's physical memory in bytes (0 when unknown).
std::uint64_t machine_memory();

// The most children that the open-file limit allows at once, after raising the soft limit to
// the hard one if that is needed for `wanted`.
std::uint64_t jobs_within_open_file_limit(std::uint64_t wanted);

} // namespace kel::host
