// The facts of a run that its metadata record carries about kel and the machine (the record
// itself is RunMetadata, host/records/record.h): the version and commit of this kel, the date,
// the host name, the CPU model and the kernel.
#pragma once

#include <string>
#include <vector>

#include <host/records/record.h>

namespace kel::host {

// The version of this kel (the project's) and the git commit it was built from.
const char* kel_version();
const char* kel_commit();

// Metadata with this kel, this machine, now and `command_line` filled in; what the run was
// asked is left for the caller.
RunMetadata metadata_here(const std::vector<std::string>& command_line);

} // namespace kel::host
