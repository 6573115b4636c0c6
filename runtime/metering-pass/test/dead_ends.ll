; Hoisting through dead-end exits: a counted loop that may also leave to a block ending in a
; call and `unreachable` (a failed check's report) is charged in its preheader for the latch's
; trip count, and the dead end takes back, before its call, the charges of the iterations that
; did not run: (trips - i - 1) times the hooks that ran in iteration i before the exit, and
; (trips - i) times those after it (constants as immediates). equality.c runs such an exit.
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-dead-end-from-bound=false -S %s | FileCheck %s --check-prefix=FROMSTART
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<registers>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<registers>' -S %s | llc -O2 | FileCheck %s --check-prefix=CODE

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare void @fail(i32) noreturn

; The header (2 units: load, icmp) runs i + 1 times, the latch (3 units) i times when the
; check fails in iteration i.
; CHECK-LABEL: define i32 @checked(
; CHECK:       entry:
; CHECK:         [[TAKEN:%.*]] = zext i32 {{%.*}} to i64
; CHECK-NEXT:    %kel.loop.fuel = mul i64 [[TAKEN]], 5
; CHECK-NEXT:    %kel.loop.charge = add i64 %kel.loop.fuel, 5
; The iteration comes from the loop's own counter %i at the dead end: no new induction
; variable in the loop. The counter goes through an empty asm first, so that the code
; generator's strength reduction does not make the dead end's arithmetic an induction
; variable that every iteration steps.
; CHECK:       loop:
; CHECK-NEXT:    %i = phi i32
; CHECK-NOT:     phi i64
; CHECK-NOT:     __thread_local
; CHECK:       broken:
; CHECK-NEXT:    [[W:%.*]] = sext i32 %i to i64
; CHECK-NEXT:    [[O:%kel.loop.counter]] = call i64 asm "", "=r,0"(i64 [[W]])
; CHECK-NEXT:    [[D:%kel.loop.distance]] = sub i64 [[O]], 0
; CHECK-NEXT:    [[I:%kel.loop.iteration]] = sdiv exact i64 [[D]], 1
; From the taken count t: t - i = trips - i - 1 and t - i + 1.
; CHECK-NEXT:    [[LEFT:%kel.loop.left]] = sub i64 [[TAKEN]], [[I]]
; CHECK-NEXT:    [[LEFT1:%kel.loop.left[0-9]+]] = add i64 [[LEFT]], 1
; CHECK-NEXT:    mul i64 [[LEFT]], -2
; CHECK-NEXT:    trunc i64 [[LEFT]] to i1
; CHECK:         xor i64
; CHECK:         mul i64 [[LEFT1]], -3
; CHECK-NEXT:    trunc i64 [[LEFT1]] to i1
; CHECK:         xor i64
; CHECK-NEXT:    store
; CHECK-NEXT:    call void @fail(i32 %v)
; CHECK:       latch:
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %more
; In the machine code the loop steps its own counter only: the dead end's count of the
; iterations not run is no induction variable of the loop (without the empty asm, the loop
; stepped a second register by -5 every iteration).
; CODE-LABEL: checked:
; CODE:         Inner Loop Header
; CODE-NOT:     {{add|sub}}q $
; CODE:         jl
; CODE:         callq __commit_tls
define i32 @checked(i32* %a, i32 %n) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %latch ]
  %s = phi i32 [ 0, %entry ], [ %s1, %latch ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %bad = icmp slt i32 %v, 0
  br i1 %bad, label %broken, label %latch
broken:
  call void @fail(i32 %v)
  unreachable
latch:
  %s1 = add i32 %s, %v
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i32 %s1
}

; Two checks share one report, as `a || b` makes them, in an arm that not every iteration
; takes: the hooks that ran before the report are the same from both checks, so one
; correction serves both.
; CHECK-LABEL: define i32 @two_checks(
; CHECK:       entry:
; CHECK:         %kel.loop.fuel = mul i64
; CHECK:       loop:
; CHECK-NOT:     __thread_local
; CHECK:       rare:
; CHECK:         load i64, i64* @__thread_local_fuel_used
; CHECK:       second:
; CHECK:         load i64, i64* @__thread_local_fuel_used
; CHECK:       broken:
; CHECK:         %kel.loop.left
; CHECK:         call void @fail(i32 %v)
; CHECK:       latch:
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %more
define i32 @two_checks(i32* %a, i32 %n, i32 %limit) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %latch ]
  %s = phi i32 [ 0, %entry ], [ %s1, %latch ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %odd = and i32 %v, 1
  %isodd = icmp ne i32 %odd, 0
  br i1 %isodd, label %rare, label %latch
rare:
  %low = icmp slt i32 %v, 0
  br i1 %low, label %broken, label %second
second:
  %w = mul i32 %v, 3
  %high = icmp sgt i32 %w, %limit
  br i1 %high, label %broken, label %latch
broken:
  call void @fail(i32 %v)
  unreachable
latch:
  %t = phi i32 [ %v, %loop ], [ %w, %second ]
  %s1 = add i32 %s, %t
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i32 %s1
}

; Checks in a row, where a block that every iteration runs lies between them: it has run
; from one check and not from the other, so the loop keeps its hooks.
; CHECK-LABEL: define i32 @checks_in_a_row(
; CHECK:       loop:
; CHECK:         load i64, i64* @__thread_local_fuel_used
; CHECK:       broken:
; CHECK-NOT:     kel.loop.left
; CHECK:         call void @fail(i32 %v)
define i32 @checks_in_a_row(i32* %a, i32 %n, i32 %limit) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %latch ]
  %s = phi i32 [ 0, %entry ], [ %s1, %latch ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %low = icmp slt i32 %v, 0
  br i1 %low, label %broken, label %second
second:
  %w = mul i32 %v, 3
  %high = icmp sgt i32 %w, %limit
  br i1 %high, label %broken, label %latch
broken:
  call void @fail(i32 %v)
  unreachable
latch:
  %s1 = add i32 %s, %w
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i32 %s1
}

; A report that code before the loop also reaches is no dead end of the loop: the loop keeps
; its hooks.
; CHECK-LABEL: define i32 @shared_report(
; CHECK:       loop:
; CHECK:         load i64, i64* @__thread_local_fuel_used
; CHECK:       broken:
; CHECK-NOT:     kel.loop.left
; CHECK:         call void @fail(i32 %v)
define i32 @shared_report(i32* %a, i32 %n) {
entry:
  %first = load i32, i32* %a
  %v0 = icmp slt i32 %first, -100
  br i1 %v0, label %broken, label %preheader
preheader:
  br label %loop
loop:
  %i = phi i32 [ 0, %preheader ], [ %i1, %latch ]
  %s = phi i32 [ 0, %preheader ], [ %s1, %latch ]
  %p = getelementptr i32, i32* %a, i32 %i
  %w = load i32, i32* %p
  %bad = icmp slt i32 %w, 0
  br i1 %bad, label %broken, label %latch
broken:
  %v = phi i32 [ %first, %entry ], [ %w, %loop ]
  call void @fail(i32 %v)
  unreachable
latch:
  %s1 = add i32 %s, %w
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i32 %s1
}

; A pointer's loop (t = (4 n - 4) /u 4): the dead end counts the iterations left, t - i, from
; the loop's bound, (a + 4 n - 4 - p) /u 4, so neither t nor the start need stay live through
; the loop for it; without -kel-metering-dead-end-from-bound, from t and (p - a) / 4.
; CHECK-LABEL: define i32 @checked_walk(
; CHECK:       loop:
; CHECK-NOT:     __thread_local
; CHECK:       broken:
; CHECK:         [[BOUND:%[0-9]+]] = add i64 {{%[0-9]+}}, -4
; CHECK-NEXT:    [[P:%[0-9]+]] = ptrtoint i32* %p to i64
; CHECK-NEXT:    [[O:%kel.loop.counter]] = call i64 asm "", "=r,0"(i64 [[P]])
; CHECK-NEXT:    [[D:%kel.loop.distance]] = sub i64 [[BOUND]], [[O]]
; CHECK-NEXT:    [[LEFT:%kel.loop.left]] = udiv i64 [[D]], 4
; CHECK-NEXT:    [[LEFT1:%kel.loop.left[0-9]+]] = add i64 [[LEFT]], 1
; CHECK-NEXT:    mul i64 [[LEFT]], -2
; CHECK:         mul i64 [[LEFT1]], -2
; CHECK:         call void @fail(i32 %v)
; FROMSTART-LABEL: define i32 @checked_walk(
; FROMSTART:       broken:
; FROMSTART:         %kel.loop.distance = sub i64 %kel.loop.counter, {{%[0-9]+}}
; FROMSTART-NEXT:    %kel.loop.iteration = udiv exact i64 %kel.loop.distance, 4
; FROMSTART-NEXT:    %kel.loop.left = sub i64 {{%[0-9]+}}, %kel.loop.iteration
define i32 @checked_walk(i32* %a, i64 %n) {
entry:
  %end = getelementptr inbounds i32, i32* %a, i64 %n
  %empty = icmp eq i32* %a, %end
  br i1 %empty, label %exit, label %loop
loop:
  %p = phi i32* [ %a, %entry ], [ %p1, %latch ]
  %s = phi i32 [ 0, %entry ], [ %s1, %latch ]
  %v = load i32, i32* %p
  %bad = icmp slt i32 %v, 0
  br i1 %bad, label %broken, label %latch
broken:
  call void @fail(i32 %v)
  unreachable
latch:
  %s1 = add i32 %s, %v
  %p1 = getelementptr inbounds i32, i32* %p, i64 1
  %more = icmp ne i32* %p1, %end
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i32 [ 0, %entry ], [ %s1, %latch ]
  ret i32 %r
}

; STATS-DAG: 3 kel-metering - Counted loops charged in their preheader
; STATS-DAG: 3 kel-metering - Dead ends of hoisted loops that take back the iterations not run
; STATS-DAG: 1 kel-metering - Dead ends that count the iterations left from the loop's bound
