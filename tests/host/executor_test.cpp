// The three forms of the executor behind its one interface: the same recipes give the same
// judged records in every form, a recipe the generator refuses stops the run at its position
// (after the ones before it), and cancel_all leaves no process behind.
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>
#include <ostream>

#include <host/io/exit_status.h>
#include <host/run/call_scheduler.h>
#include <host/run/executor.h>

namespace {

using namespace kel::host;

const ExecutorKind kinds[] = {ExecutorKind::per_call, ExecutorKind::fork_server,
                              ExecutorKind::in_process};

ExecutorOptions options_of(ExecutorKind kind, const char* module, unsigned jobs) {
    ExecutorOptions options;
    options.kind = kind;
    options.jobs = jobs;
    options.every_call.module_path = module;
    options.every_call.fuel = 2'000'000;
    options.every_call.timeout_seconds = 10;
    return options;
}

ChallengeRecipe recipe_of(std::uint64_t position, Track track) {
    Seed seed{};
    seed[24] = static_cast<unsigned char>(position);
    return {seed, track, "position " + std::to_string(position)};
}

// What a judged record says of its call, without what was measured (time, CPU, memory).
struct Judged {
    Outcome outcome;
    std::optional<std::string> assignment;
    std::optional<std::int64_t> fuel_used;
    std::optional<std::uint64_t> signature;
    std::optional<std::string> error;
    bool operator==(const Judged&) const = default;
};

void PrintTo(const Judged& j, std::ostream* out) {
    *out << outcome_info(j.outcome).name << " fuel " << j.fuel_used.value_or(-1) << " "
         << j.error.value_or("");
}

// Positions [0, count) through the executor of `kind`, in position order. A position in
// `refused` gets a track the generator refuses.
std::vector<Judged> run_all(ExecutorKind kind, std::uint64_t count, std::uint64_t refused = ~0ull,
                            std::string* rejection = nullptr) {
    const Track track{40, 4000};
    const Track too_large{std::uint64_t{1} << 50, 4000};
    const ExecutorOptions options = options_of(kind, KEL_MODULE, 3);
    std::unique_ptr<Executor> executor = make_executor(options);
    std::vector<Judged> judged;
    {
        Result<int> stopped = run_in_order(
            *executor, 0, count, 16,
            [&](std::uint64_t position) {
                CallRequest request = options.every_call;
                request.recipe = recipe_of(position, position == refused ? too_large : track);
                return request;
            },
            [&](std::uint64_t position, EndedCall call) {
                EXPECT_EQ(position, judged.size());
                EXPECT_TRUE(call.record.has_value());
                if (!call.record) return;
                judged.push_back({call.record->outcome, call.record->assignment,
                                  call.record->fuel_used, call.record->signature,
                                  call.record->error});
            });
        if (stopped) {
            EXPECT_EQ(*stopped, 0);
        } else {
            EXPECT_EQ(stopped.error().status, exit_input) << stopped.error().message;
            EXPECT_NE(rejection, nullptr) << "unexpected failure: " << stopped.error().message;
            if (rejection != nullptr) *rejection = stopped.error().message;
        }
    }
    return judged;
}

TEST(Executor, EveryFormJudgesTheSameRecipesAlike) {
    const std::vector<Judged> reference = run_all(ExecutorKind::per_call, 20);
    ASSERT_EQ(reference.size(), 20u);
    std::size_t solved = 0;
    for (const Judged& j : reference)
        solved += j.outcome == Outcome::solved ? 1 : 0;
    EXPECT_GT(solved, 0u); // (the track is easy: most are solved)
    for (ExecutorKind kind : {ExecutorKind::fork_server, ExecutorKind::in_process}) {
        SCOPED_TRACE(executor_kind_name(kind));
        EXPECT_EQ(run_all(kind, 20), reference);
    }
}

TEST(Executor, ARefusedRecipeStopsTheRunAtItsPosition) {
    for (ExecutorKind kind : kinds) {
        SCOPED_TRACE(executor_kind_name(kind));
        std::string rejection;
        std::vector<Judged> judged = run_all(kind, 12, 5, &rejection);
        EXPECT_EQ(judged.size(), 5u); // the ones before it, each judged
        EXPECT_EQ(rejection.rfind("position 5: too large: ", 0), 0u) << rejection;
    }
}

// Calls of a module that never returns: the first ends at its deadline, and cancel_all ends
// the others; none is left running, and every process the executor started has been reaped.
TEST(Executor, CancelAllEndsAndReapsTheRunningCalls) {
    for (ExecutorKind kind : kinds) {
        SCOPED_TRACE(executor_kind_name(kind));
        ExecutorOptions options = options_of(kind, KEL_FAKE_LOOP, 3);
        options.every_call.timeout_seconds = 0.5;
        std::unique_ptr<Executor> executor = make_executor(options);
        for (std::uint64_t tag = 0; tag < 3; ++tag) {
            CallRequest request = options.every_call;
            request.recipe = recipe_of(tag, Track{10, 1000});
            ASSERT_TRUE(executor->submit(tag, request).has_value());
        }
        EXPECT_EQ(executor->running(), 3u);
        Result<std::optional<EndedCall>> first = executor->next_finished();
        ASSERT_TRUE(first.has_value() && first->has_value());
        ASSERT_TRUE((*first)->record.has_value());
        EXPECT_EQ((*first)->record->outcome, Outcome::timeout);
        EXPECT_EQ(executor->running(), 2u);
        executor->cancel_all();
        EXPECT_EQ(executor->running(), 0u);
        Result<std::optional<EndedCall>> next = executor->next_finished();
        ASSERT_TRUE(next.has_value());
        EXPECT_FALSE(next->has_value());
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace
