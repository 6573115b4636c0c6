// Runs the real kel binary (no shell) for the host tests, with the conditions a test needs:
// output to a file such as /dev/full, a pipe closed early, SIGPIPE ignored, resource limits,
// extra environment, or a run that the test signals while it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include <rapidjson/document.h>

namespace kel::test {

struct KelRun {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct KelConditions {
    std::optional<std::string> stdout_file; // standard output goes there, not to `out`
    std::optional<std::string> stderr_file; // standard error goes there, not to `err`
    // Standard output is read up to this many bytes, then its pipe is closed (`| head -c N`).
    std::optional<std::size_t> stdout_bytes;
    bool ignore_sigpipe = false;          // kel starts with SIGPIPE ignored
    std::optional<rlim_t> address_space;  // RLIMIT_AS of kel (and so of its children)
    std::optional<rlim_t> open_files;     // RLIMIT_NOFILE, soft and hard
    std::optional<rlim_t> file_size;      // RLIMIT_FSIZE (a full disk), with SIGXFSZ ignored
    std::vector<std::string> environment; // NAME=value added; NAME alone removed
};

// A kel process that runs while the test does something else.
class KelProcess {
public:
    KelProcess(const std::vector<std::string>& args, const KelConditions& conditions = {});
    ~KelProcess();
    KelProcess(const KelProcess&) = delete;
    KelProcess& operator=(const KelProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number);
    KelRun wait(); // reads its output to the end and reaps it
    // Whether it has ended within `seconds` (a guard against a hang, not a speed test).
    bool ends_within(double seconds);

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<std::size_t> stdout_bytes_;
    std::optional<int> ended_status_; // set by ends_within once reaped
};

// Whether process `pid` is gone (or a zombie) within `seconds`.
bool process_ends_within(pid_t pid, double seconds);
// The process id written to `path` (by a fake module), waiting up to 30 s for it; -1 if none.
pid_t pid_from_file(const std::string& path);

KelRun run_kel(const std::vector<std::string>& args, const KelConditions& conditions = {});

// The scratch folder of the running test (created), and a path in it.
std::string scratch(const std::string& name);
std::string write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);
// The text without the lines that start with `prefix`.
std::string without_lines(const std::string& text, const std::string& prefix);

rapidjson::Document json(const std::string& text);
std::string str(const rapidjson::Document& doc, const char* name);
// A JSON record without the members that legitimately differ between runs or sources.
std::string comparable(const std::string& line);

} // namespace kel::test
