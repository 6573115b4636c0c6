#include <host/run/executor.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <stdexcept>

#include <fmt/format.h>

#include <host/io/exit_status.h>
#include <host/run/deadlines.h>

namespace kel::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long poll may wait: until the earliest deadline of `calls`, or for ever.
template <class Calls>
std::optional<timespec> wait_time(const Calls& calls) {
    std::optional<Clock::time_point> earliest;
    for (const auto& r : calls)
        if (auto d = r.call->deadline(); d && (!earliest || *d < *earliest)) earliest = d;
    return poll_wait_until(earliest);
}

} // namespace

ChildExecutor::ChildExecutor(unsigned capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

ChildExecutor::~ChildExecutor() {
    cancel_all();
}

void ChildExecutor::cancel_all() {
    running_.clear(); // a destroyed ChildCall kills its group and reaps the child
    done_.clear();
}

Result<void> ChildExecutor::stopped() {
    cancel_all();
    int signal = stop_signal();
    return fail(128 + signal, "stopped by signal {}", signal);
}

Result<void> ChildExecutor::submit(std::uint64_t tag, const CallRequest& request) {
    if (stop_signal() != 0) return stopped();
    try {
        running_.push_back({tag, std::make_unique<ChildCall>(request)});
    } catch (const std::runtime_error& e) {
        cancel_all();
        return fail(exit_host_failure, e.what());
    }
    return {};
}

void ChildExecutor::wait_once() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> first; // running_[i] polls fds[first[i]] to fds[first[i + 1] - 1]
    for (const Running& r : running_) {
        first.push_back(fds.size());
        r.call->poll_fds(fds);
    }
    first.push_back(fds.size());
    std::optional<timespec> wait = wait_time(running_);
    if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, signals_.waiting_mask()) < 0) {
        if (errno == EINTR) return;
        throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
    }
    for (std::size_t i = 0; i < running_.size(); ++i)
        for (std::size_t k = first[i]; k < first[i + 1]; ++k)
            running_[i].call->handle(fds[k]);
    auto now = Clock::now();
    for (Running& r : running_)
        if (auto d = r.call->deadline(); d && *d <= now && !r.call->done()) r.call->expire();
    for (std::size_t i = 0; i < running_.size();) {
        if (!running_[i].call->done()) {
            ++i;
            continue;
        }
        Running ended = std::move(running_[i]);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        done_.push_back({ended.tag, ended.call->finish()});
    }
}

Result<std::optional<EndedCall>> ChildExecutor::next_finished() {
    while (done_.empty()) {
        if (stop_signal() != 0) return tl::unexpected(stopped().error());
        if (running_.empty()) return std::nullopt;
        try {
            wait_once();
        } catch (const std::runtime_error& e) {
            cancel_all();
            return fail(exit_host_failure, e.what());
        }
    }
    EndedCall call = std::move(done_.front());
    done_.erase(done_.begin());
    return call;
}

} // namespace kel::host
