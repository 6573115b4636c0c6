// clang-format off
// Every hook form and plan leaves the accumulators exactly where one hook per block leaves
// them, at every commit: this program's __commit_tls prints the budget and the signature after
// each commit, so the transcripts of all builds must be equal, and the fuel stop (a budget
// overdrawn inside the run) must come at the same commit with the same signature.
//
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=plain %reference_clang_flags %s -o %t.reference
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=registers -mllvm -stats %s -o %t.registers 2>%t.stats
// RUN: FileCheck %s --check-prefix=STATS < %t.stats
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=plain %s -o %t.plain
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=registers %reference_clang_flags %s -o %t.registers-per-block
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=plain -mllvm -kel-metering-hoist=false -mllvm -kel-metering-constant-table=false %s -o %t.merge-only
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=registers -mllvm -kel-metering-merge=false %s -o %t.hoist-and-table
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=plain -mllvm -kel-metering-speculate=false %s -o %t.no-early
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=registers -mllvm -kel-metering-hoist-from-taken-count=false -mllvm -kel-metering-fold-preheader=false -mllvm -kel-metering-dead-end-from-bound=false %s -o %t.from-trips
// RUN: %cc -O2 -fpass-plugin=%plugin -Xclang -load -Xclang %plugin -mllvm -kel-metering-form=registers -mllvm -kel-metering-merge-across-exits -mllvm -stats %s -o %t.across-exits 2>%t.exits-stats
// RUN: FileCheck %s --check-prefix=EXITS < %t.exits-stats
//
// RUN: not %t.reference 1000000000 > %t.reference.out
// RUN: FileCheck %s < %t.reference.out
// RUN: not %t.registers 1000000000 > %t.registers.out
// RUN: diff %t.reference.out %t.registers.out
// RUN: not %t.plain 1000000000 > %t.plain.out
// RUN: diff %t.reference.out %t.plain.out
// RUN: not %t.registers-per-block 1000000000 > %t.registers-per-block.out
// RUN: diff %t.reference.out %t.registers-per-block.out
// RUN: not %t.merge-only 1000000000 > %t.merge-only.out
// RUN: diff %t.reference.out %t.merge-only.out
// RUN: not %t.hoist-and-table 1000000000 > %t.hoist-and-table.out
// RUN: diff %t.reference.out %t.hoist-and-table.out
// RUN: not %t.no-early 1000000000 > %t.no-early.out
// RUN: diff %t.reference.out %t.no-early.out
// RUN: not %t.across-exits 1000000000 > %t.across-exits.out
// RUN: diff %t.reference.out %t.across-exits.out
// RUN: not %t.from-trips 1000000000 > %t.from-trips.out
// RUN: diff %t.reference.out %t.from-trips.out
//
// The give-up from the pointer's loop.
// RUN: not %t.reference 1000000000 walk > %t.reference.walk
// RUN: FileCheck %s --check-prefix=WALK < %t.reference.walk
// RUN: not %t.registers 1000000000 walk > %t.registers.walk
// RUN: diff %t.reference.walk %t.registers.walk
// RUN: not %t.plain 1000000000 walk > %t.plain.walk
// RUN: diff %t.reference.walk %t.plain.walk
// RUN: not %t.hoist-and-table 1000000000 walk > %t.hoist-and-table.walk
// RUN: diff %t.reference.walk %t.hoist-and-table.walk
// RUN: not %t.from-trips 1000000000 walk > %t.from-trips.walk
// RUN: diff %t.reference.walk %t.from-trips.walk
//
// A budget that runs out in the middle of the run.
// RUN: not %t.reference 3000 > %t.reference.stop
// RUN: FileCheck %s --check-prefix=STOP < %t.reference.stop
// RUN: not %t.registers 3000 > %t.registers.stop
// RUN: diff %t.reference.stop %t.registers.stop
// RUN: not %t.plain 3000 > %t.plain.stop
// RUN: diff %t.reference.stop %t.plain.stop
// RUN: not %t.hoist-and-table 3000 > %t.hoist-and-table.stop
// RUN: diff %t.reference.stop %t.hoist-and-table.stop
// RUN: not %t.no-early 3000 > %t.no-early.stop
// RUN: diff %t.reference.stop %t.no-early.stop
// RUN: not %t.across-exits 3000 > %t.across-exits.stop
// RUN: diff %t.reference.stop %t.across-exits.stop
// RUN: not %t.from-trips 3000 > %t.from-trips.stop
// RUN: diff %t.reference.stop %t.from-trips.stop
// clang-format on

// The transcript has commits and the program's results, and ends with the program giving up
// from inside a loop (exit status 3).
// CHECK: commit budget
// CHECK: result 0:
// CHECK: result 23:
// CHECK: commit budget
// CHECK: give up 9
// WALK: give up 12
// STOP: commit budget
// STOP: stop signature
// STOP-NOT: result 23:

// The default build merges and hoists here (checked_sum's loop through its dead end, whose
// correction the final give-up runs), charges the loops from their taken counts, folds
// preheaders' hooks into them and has checked_walk's dead end count from the loop's bound, so
// the comparison covers all of these.
// STATS-DAG: kel-metering - Block charges merged into a control-equivalent block's hook
// STATS-DAG: kel-metering - Counted loops charged in their preheader
// STATS-DAG: kel-metering - Counted loops charged from the backedge-taken count t: t * fuel + fuel
// STATS-DAG: kel-metering - Preheader hooks folded into their loop's charge
// STATS-DAG: kel-metering - Dead ends that count the iterations left from the loop's bound
// STATS-DAG: kel-metering - Dead ends of hoisted loops that take back the iterations not run
// STATS-DAG: kel-metering - Entries of the constant table (a parity pair counts two)
// STATS-DAG: kel-metering - Block charges taken early at the branch before them, taken back on the
// other arm EXITS: kel-metering - Block charges merged with a correction where paths end before
// them

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// The accumulators and the commit, as the run-time has them, with a transcript. The pass
// leaves __commit_tls unmetered.
_Thread_local uint64_t __thread_local_fuel_used;
_Thread_local uint64_t __thread_local_runtime_signature;
static int64_t budget;
static uint64_t signature = 0x0123456789abcdefULL;

void __commit_tls(void) {
    int64_t fuel = (int64_t)__thread_local_fuel_used;
    if (fuel >= 1) {
        budget -= fuel;
        if (budget < 0) {
            printf("stop signature %llu\n", (unsigned long long)signature);
            exit(87);
        }
        __thread_local_fuel_used = 0;
    }
    uint64_t s = __thread_local_runtime_signature;
    if (s != 0) {
        signature ^= s;
        __thread_local_runtime_signature = 0;
    }
    printf("commit budget %lld signature %llu\n", (long long)budget, (unsigned long long)signature);
}

static volatile int opaque; // keeps inputs unknown to the optimiser

__attribute__((noinline)) int scaled_sum(const int* a, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) // counted, no calls: charged in the preheader
        s += a[i] * 3 + (a[i] >> 2);
    return s;
}

__attribute__((noinline)) int triangle(int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) // the inner trip count changes with i
        for (int j = 0; j <= i; ++j)
            s ^= (i * 31 + j) * (j | 1);
    return s;
}

__attribute__((noinline)) int strided(int from, int to, int step) {
    int s = 0;
    for (int i = from; i < to; i += step)
        s += i * i;
    return s;
}

__attribute__((noinline)) int twice(int x) {
    return 2 * x + opaque;
}

// A call inside the loop: every iteration's charge must be out before the callee commits.
__attribute__((noinline)) int with_calls(const int* a, int n, int (*f)(int)) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        s += a[i] * 7;
        if (a[i] & 1) s = f(s);
        s -= i;
    }
    return s;
}

// An early exit: the trip count is not known on entry.
__attribute__((noinline)) int find(const int* a, int n, int key) {
    int i = 0;
    for (; i < n; ++i)
        if (a[i] * 5 == key * 5 + opaque) break;
    return i;
}

// Control-equivalent blocks around diamonds, with and without calls in the arms.
__attribute__((noinline)) int classify(int x, int y) {
    int r = x * y + 1;
    if (x > y)
        r = r * 3 - y;
    else
        r = r * 5 + x;
    r ^= r >> 3;
    if (r & 4) r = twice(r);
    r += x - y;
    if (r & 8)
        r -= 11;
    else
        r += 13;
    return r * 9;
}

__attribute__((noinline)) int choose(int x) {
    int r;
    switch (x & 7) {
    case 0:
        r = x * 3;
        break;
    case 1:
        r = x ^ 0x55;
        break;
    case 2:
        r = twice(x) + 1;
        break;
    case 3:
        r = x / 3 + 7;
        break;
    default:
        r = x - 1;
        break;
    }
    return r + (r >> 1);
}

// Paths that end the function from inside a loop, through calls that commit: the loop
// header's hook may carry the latch's charge, taken back on those paths.
__attribute__((noinline)) int noted(int x) {
    return x * 3 + opaque;
}

__attribute__((noinline, noreturn)) void give_up(int code) {
    printf("give up %d\n", noted(code));
    exit(code);
}

__attribute__((noinline)) int checked_sum(const int* a, int n, int limit) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        if (a[i] > limit) give_up(3);
        s += a[i] * 3 - i;
    }
    return s;
}

// The same through a loop that walks a pointer: the dead end counts the iterations from it.
__attribute__((noinline)) int checked_walk(const int* a, long n, int limit) {
    int s = 0;
    for (const int* p = a; p != a + n; ++p) {
        if (*p > limit) give_up(4);
        s += *p * 5 - limit;
    }
    return s;
}

__attribute__((noinline)) int first_above(const int* a, int n, int limit) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        s ^= a[i] * 5;
        if (a[i] > limit) return noted(s + i);
        s += 7;
    }
    return s;
}

// Branches whose likelier arm is charged before the branch and taken back on the other arm,
// nested: the commits on the outer unlikely arm must see the inner arm's early charge taken
// back too, and those on the inner unlikely arm the inner one's.
__attribute__((noinline)) int nested_arms(int x) {
    int r = x * 7 + opaque;
    if (__builtin_expect(r % 3 != 0, 1)) {
        r = r * 5 - x;
        if (__builtin_expect((r & 4) != 0, 1))
            r ^= opaque * 3 + (r >> 2);
        else
            r = twice(r) + opaque;
        r += 3 * opaque;
    } else {
        r = noted(r) + 1;
    }
    return r ^ (r >> 4);
}

// The same in a counted loop: the early charges go with the loop's charge into its preheader.
__attribute__((noinline)) int arms_in_loop(const int* a, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        int v = a[i] * 3 + opaque;
        if (__builtin_expect(v % 5 != 0, 1))
            s += v ^ opaque;
        else
            s -= v * opaque + 1;
    }
    return s;
}

// Triangles: the rare arm calls (and may commit) and goes on to the join, which was charged
// early; the arm takes the join's charge back before its call and adds it again after.
__attribute__((noinline)) int rare_call(int x) {
    int r = x * 3 + opaque;
    if (__builtin_expect(r % 4 == 0, 0)) r = twice(r) + 1;
    r = r * 7 + (r >> 3);
    return r ^ opaque;
}

__attribute__((noinline)) int rare_call_in_loop(const int* a, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        int v = a[i] + opaque;
        if (__builtin_expect(v % 7 == 0, 0)) v = noted(v);
        s += v * 5 - i;
    }
    return s;
}

__attribute__((noinline)) int fib(int n) {
    return n < 2 ? n + opaque : fib(n - 1) + fib(n - 2);
}

int main(int argc, char** argv) {
    budget = argc > 1 ? atoll(argv[1]) : 1000000000;
    int a[40];
    for (int i = 0; i < 40; ++i)
        a[i] = (i * 37 + 11) % 23 + opaque;
    for (int round = 0; round < 24; ++round) {
        int n = round % 9; // trip counts 0 to 8, odd and even
        int r = scaled_sum(a, n) + triangle(n) + strided(round % 5, round + 3, 1 + round % 4) +
                with_calls(a + round, n, twice) + find(a, 40, round) + classify(round, n) +
                choose(round * 5) + fib(round % 7) + checked_sum(a, n, 100) +
                first_above(a + round, 12, 18) + nested_arms(round) + nested_arms(round * 11 + 1) +
                arms_in_loop(a + round, n) + rare_call(round) + rare_call(round * 4) +
                rare_call_in_loop(a, 40) + checked_walk(a, n, 100);
        printf("result %d: %d\n", round, r);
    }
    if (argc > 2) checked_walk(a, 40, 20); // gives up, from a pointer's loop
    checked_sum(a, 40, 20);                // gives up
    return 0;
}
