; Hoisted loop charges: a loop whose trip count is known on entry, with no call and no other
; exit than its latch, is charged for all its iterations in its preheader (made when the loop
; has none): from the backedge-taken count t, t * fuel + fuel, and the constant when t is
; even, that is when the trip count t + 1 is odd (constants as immediates here).
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-hoist=false -S %s | FileCheck %s --check-prefix=OFF
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-hoist-from-taken-count=false -S %s | FileCheck %s --check-prefix=TRIPS
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-fold-preheader=false -S %s | FileCheck %s --check-prefix=UNFOLDED
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<registers>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -S %s | FileCheck %s --check-prefix=TABLE
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -S %s | llc -O2 | FileCheck %s --check-prefix=CODE

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @callee(i32)

; The loop runs n times (n > 0 on entry); its body carries no hook.
; CHECK-LABEL: define i32 @counted(
; CHECK:       preheader:
; CHECK:         [[TAKEN:%[0-9]+]] = zext i32 {{%[0-9]+}} to i64
; CHECK-NEXT:    [[FUEL:%kel.loop.fuel]] = mul i64 [[TAKEN]], 4
; CHECK-NEXT:    [[CHARGE:%kel.loop.charge]] = add i64 [[FUEL]], 4
; CHECK-NEXT:    [[ODD:%kel.loop.odd]] = trunc i64 [[TAKEN]] to i1
; CHECK-NEXT:    [[SIG:%kel.loop.signature]] = select i1 [[ODD]], i64 0, i64 [[C:-?[0-9]+]]
; CHECK-NEXT:    [[F:%[0-9]+]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 [[F]], [[CHARGE]]
; CHECK:         xor i64 {{%[0-9]+}}, [[SIG]]
; CHECK:         br label %loop
; CHECK:       loop:
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %more, label %loop, label %exit
; Without -kel-metering-hoist-from-taken-count, from the trip count t + 1: the same sums.
; TRIPS-LABEL: define i32 @counted(
; TRIPS:       preheader:
; TRIPS:         [[TRIPS:%[0-9]+]] = add nuw nsw i64 {{%[0-9]+}}, 1
; TRIPS-NEXT:    [[FUEL:%kel.loop.fuel]] = mul i64 [[TRIPS]], 4
; TRIPS-NEXT:    [[ODD:%kel.loop.odd]] = trunc i64 [[TRIPS]] to i1
; TRIPS-NEXT:    [[SIG:%kel.loop.signature]] = select i1 [[ODD]], i64 [[C:-?[0-9]+]], i64 0
; TRIPS-NEXT:    [[F:%[0-9]+]] = load i64, i64* @__thread_local_fuel_used
; TRIPS-NEXT:    add i64 [[F]], [[FUEL]]
; TRIPS:         xor i64 {{%[0-9]+}}, [[SIG]]
; TRIPS:         br label %loop
; From the constant table, the loop's constant is the first of a pair {C, 0}, loaded at the
; pair's index plus the taken count's low bit: no select of a loaded constant, which the code
; generator would turn into a branch on the parity.
; TABLE:       @kel.signature_constants = private unnamed_addr constant [{{[0-9]+}} x i64] [i64 {{-?[0-9]+}}, i64 [[C:-?[0-9]+]], i64 0,
; TABLE-LABEL: define i32 @counted(
; TABLE:       preheader:
; TABLE:         [[TAKEN:%[0-9]+]] = zext i32 {{%[0-9]+}} to i64
; TABLE-NEXT:    %kel.loop.fuel = mul i64 [[TAKEN]], 4
; TABLE-NEXT:    %kel.loop.charge = add i64 %kel.loop.fuel, 4
; TABLE-NEXT:    [[ODD:%kel.loop.odd]] = trunc i64 [[TAKEN]] to i1
; TABLE-NEXT:    [[BIT:%[0-9]+]] = zext i1 [[ODD]] to i64
; TABLE-NEXT:    [[INDEX:%kel.loop.index]] = add i64 1, [[BIT]]
; TABLE-NEXT:    [[AT:%[0-9]+]] = getelementptr inbounds i64, i64* getelementptr inbounds ([{{[0-9]+}} x i64], [{{[0-9]+}} x i64]* @kel.signature_constants, i64 0, i64 0), i64 [[INDEX]]
; TABLE-NEXT:    [[SIG:%kel.loop.signature]] = load i64, i64* [[AT]], align 8, !invariant.load
; TABLE:         xor i64 {{%[0-9]+}}, [[SIG]]
; TABLE-NOT:     select
; TABLE:         br label %loop
; In the machine code the preheader of @counted reads the pair without a branch.
; CODE-LABEL:  counted:
; CODE:          andl $1,
; CODE-NEXT:     movq .Lkel.signature_constants+8(,{{%r[a-z0-9]+}},8),
; CODE-LABEL:  calls_inside:
; The per-iteration hook that it replaces: same fuel, same constant.
; OFF-LABEL:   define i32 @counted(
; OFF:         preheader:
; OFF-NEXT:      br label %loop
; OFF:         loop:
; OFF:           load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 4
; OFF:           xor i64 {{%.*}}, {{-?[0-9]+}}
define i32 @counted(i32* %a, i32 %n) {
entry:
  %pos = icmp sgt i32 %n, 0
  br i1 %pos, label %preheader, label %exit
preheader:
  br label %loop
loop:
  %i = phi i32 [ 0, %preheader ], [ %i1, %loop ]
  %s = phi i32 [ 0, %preheader ], [ %s1, %loop ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %s1 = add i32 %s, %v
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i32 [ 0, %entry ], [ %s1, %loop ]
  ret i32 %r
}

; A call in the loop may commit: the loop keeps its hook.
; CHECK-LABEL: define i32 @calls_inside(
; CHECK:       loop:
; CHECK-NEXT:    %i = phi
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
define i32 @calls_inside(i32 %n) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %loop ]
  %c = call i32 @callee(i32 %i)
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i32 %i1
}

; An exit in the middle of the body: the trip count is not known on entry.
; CHECK-LABEL: define i32 @early_exit(
; CHECK:       loop:
; CHECK-NEXT:    %i = phi
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK:       latch:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
define i32 @early_exit(i32* %a, i32 %n) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %latch ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %zero = icmp eq i32 %v, 0
  br i1 %zero, label %exit, label %latch
latch:
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i32 [ %i, %loop ], [ %n, %latch ]
  ret i32 %r
}

; A loop entered straight from a branch that may also skip it has no preheader: the entering
; edge gets one, which charges the iterations; the skipping path charges nothing for them.
; CHECK-LABEL: define i32 @guarded(
; CHECK:       entry:
; CHECK:         br i1 %pos, label %kel.preheader, label %exit
; CHECK:       kel.preheader:
; CHECK:         %kel.loop.fuel = mul i64 {{%.*}}, 4
; CHECK:         br label %loop
; CHECK:       loop:
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %more, label %loop, label %exit
; OFF-LABEL:   define i32 @guarded(
; OFF-NOT:     kel.preheader
; OFF:         loop:
; OFF:           load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 4
define i32 @guarded(i32* %a, i32 %n) {
entry:
  %pos = icmp sgt i32 %n, 0
  br i1 %pos, label %loop, label %exit
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %loop ]
  %s = phi i32 [ 0, %entry ], [ %s1, %loop ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %s1 = add i32 %s, %v
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i32 [ 0, %entry ], [ %s1, %loop ]
  ret i32 %r
}

; The preheader computes (2 units: mul, add) and has no call: its hook joins the loop's at
; its end, 4 * t + 4 + 2, its constant in both of the pair's (one hook, one read of each
; accumulator). With a call in the preheader, or without -kel-metering-fold-preheader, the
; preheader keeps its own hook.
; CHECK-LABEL: define i32 @working_preheader(
; CHECK:       preheader:
; CHECK-NEXT:    %k = mul i32 %x, 7
; CHECK-NEXT:    %k1 = add i32 %k, %x
; CHECK-NOT:     __thread_local
; CHECK:         %kel.loop.fuel = mul i64 [[TAKEN:%[0-9]+]], 4
; CHECK-NEXT:    %kel.loop.charge = add i64 %kel.loop.fuel, 6
; CHECK-NEXT:    %kel.loop.odd = trunc i64 [[TAKEN]] to i1
; CHECK-NEXT:    %kel.loop.signature = select i1 %kel.loop.odd, i64 [[P:-?[0-9]+]], i64 [[PL:-?[0-9]+]]
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%[0-9]+}}, %kel.loop.charge
; CHECK-NEXT:    store i64 {{%[0-9]+}}, i64* @__thread_local_fuel_used
; CHECK-NOT:     __thread_local_fuel_used
; CHECK:         br label %loop
; CHECK:       loop:
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %more
; UNFOLDED-LABEL: define i32 @working_preheader(
; UNFOLDED:       preheader:
; UNFOLDED-NEXT:    load i64, i64* @__thread_local_fuel_used
; UNFOLDED-NEXT:    add i64 {{%[0-9]+}}, 2
; UNFOLDED:         %kel.loop.fuel = mul i64 [[TAKEN:%[0-9]+]], 4
; UNFOLDED-NEXT:    %kel.loop.charge = add i64 %kel.loop.fuel, 4
; UNFOLDED-NEXT:    %kel.loop.odd = trunc i64 [[TAKEN]] to i1
; UNFOLDED-NEXT:    %kel.loop.signature = select i1 %kel.loop.odd, i64 0, i64 {{-?[0-9]+}}
define i32 @working_preheader(i32* %a, i32 %n, i32 %x) {
entry:
  %pos = icmp sgt i32 %n, 0
  br i1 %pos, label %preheader, label %exit
preheader:
  %k = mul i32 %x, 7
  %k1 = add i32 %k, %x
  br label %loop
loop:
  %i = phi i32 [ 0, %preheader ], [ %i1, %loop ]
  %s = phi i32 [ %k1, %preheader ], [ %s1, %loop ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %s1 = add i32 %s, %v
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i32 [ 0, %entry ], [ %s1, %loop ]
  ret i32 %r
}

; CHECK-LABEL: define i32 @calling_preheader(
; CHECK:       preheader:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%[0-9]+}}, 2
; CHECK:         call i32 @callee
; CHECK:         %kel.loop.charge = add i64 %kel.loop.fuel, 4
define i32 @calling_preheader(i32* %a, i32 %n, i32 %x) {
entry:
  %pos = icmp sgt i32 %n, 0
  br i1 %pos, label %preheader, label %exit
preheader:
  %k = mul i32 %x, 7
  %k1 = add i32 %k, %x
  %c = call i32 @callee(i32 %k1)
  br label %loop
loop:
  %i = phi i32 [ 0, %preheader ], [ %i1, %loop ]
  %s = phi i32 [ %c, %preheader ], [ %s1, %loop ]
  %p = getelementptr i32, i32* %a, i32 %i
  %v = load i32, i32* %p
  %s1 = add i32 %s, %v
  %i1 = add nsw i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i32 [ 0, %entry ], [ %s1, %loop ]
  ret i32 %r
}

; STATS-DAG: 4 kel-metering - Counted loops charged in their preheader
; STATS-DAG: 4 kel-metering - Block charges hoisted out of counted loops
; STATS-DAG: 1 kel-metering - Preheaders split from a loop's entering edge
; STATS-DAG: 4 kel-metering - Counted loops charged from the backedge-taken count t: t * fuel + fuel
; STATS-DAG: 1 kel-metering - Preheader hooks folded into their loop's charge
