; Merged hooks: a block and the blocks that run exactly when it runs, with no commit between
; them, share one hook with the summed fuel (constants as immediates here, no hoisting, no
; charge taken early: speculate.ll has those).
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-hoist=false -kel-metering-speculate=false -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-hoist=false -kel-metering-merge=false -S %s | FileCheck %s --check-prefix=OFF
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<registers>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @callee(i32)

; The join post-dominates the entry and no call lies between them: the entry's hook charges
; both (2 + 3); the arms keep their own.
; CHECK-LABEL: define i32 @diamond(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 5
; CHECK:       left:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK:       right:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:       join:
; CHECK-NOT:     __thread_local
; CHECK:         call void @__commit_tls()
; OFF-LABEL:   define i32 @diamond(
; OFF:           add i64 {{%.*}}, 2
; OFF:         join:
; OFF-NEXT:      %v = phi
; OFF-NEXT:      load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 3
define i32 @diamond(i32 %x) {
entry:
  %a = mul i32 %x, 3
  %c = icmp sgt i32 %a, 7
  br i1 %c, label %left, label %right
left:
  %l = add i32 %a, 1
  br label %join
right:
  %r = sub i32 %a, 1
  %r2 = shl i32 %r, 2
  br label %join
join:
  %v = phi i32 [ %l, %left ], [ %r2, %right ]
  %w = mul i32 %v, %v
  %z = add i32 %w, 5
  %y = xor i32 %z, 9
  ret i32 %y
}

; A call on one arm commits between the entry and the join: each keeps its hook.
; CHECK-LABEL: define i32 @arm_calls(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:       join:
; CHECK-NEXT:    %v = phi
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1

define i32 @arm_calls(i32 %x) {
entry:
  %a = mul i32 %x, 3
  %c = icmp sgt i32 %a, 7
  br i1 %c, label %left, label %join
left:
  %l = call i32 @callee(i32 %a)
  %l2 = add i32 %l, 1
  br label %join
join:
  %v = phi i32 [ %l2, %left ], [ %a, %entry ]
  %w = mul i32 %v, %v
  ret i32 %w

; A loop without calls between them: the exit's charge joins the entry's (1 + 1); the loop
; body runs a different number of times and keeps its own.
; CHECK-LABEL: define i32 @around_loop(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:       loop:
; CHECK:         add i64 {{%.*}}, 3
; CHECK:       exit:
; CHECK-NOT:     __thread_local
; CHECK:         call void @__commit_tls()
}

define i32 @around_loop(i32 %x, i32 %n) {
entry:
  %a = mul i32 %x, 3
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %loop ]
  %s = phi i32 [ %a, %entry ], [ %s1, %loop ]
  %s1 = mul i32 %s, %x
  %i1 = add i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = add i32 %s1, 1
  ret i32 %r
}

; STATS: 2 kel-metering - Block charges merged into a control-equivalent block's hook
