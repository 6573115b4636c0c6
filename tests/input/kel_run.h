// Runs the built kel binary (no shell) for the input tests, and the small file helpers they
// share. Every file goes to a scratch folder of the running test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel::test {

struct KelRun {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::int64_t max_rss_kib = 0; // the child's peak resident memory
};

// kel with `args`; standard input is /dev/null.
KelRun kel(const std::vector<std::string>& args);

// Another program (found on PATH) with `args`; its standard output goes to `out_path` when
// given. The exit status.
int run_tool(const std::vector<std::string>& args, const std::string& out_path = "");

std::string scratch(const std::string& name);
std::string write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);

// A JSON object without the members that differ between runs or sources (seconds, cnf,
// track), as "name=value;" text.
std::string comparable(const std::string& json);

} // namespace kel::test
