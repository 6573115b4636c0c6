; Charges taken early: a branch's likelier arm (entered from the branch only) is charged in
; the hook that carries the branch block's charge, and the other arm's hook takes it back
; before anything else, so that a call there (which may commit) sees one hook per block's
; sums. Nested branches take an inner early charge back on every outer arm too; an arm that
; goes on to the block charged early adds its charge again at its end. Constants as
; immediates, no hoisting; equality.c runs these shapes and compares the sums at every commit.
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-hoist=false -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-hoist=false -kel-metering-speculate=false -S %s | FileCheck %s --check-prefix=OFF
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<registers>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @callee(i32)

; entry (2) carries the likely arm (3); the rare arm (0 of its own) takes 3 back before its
; call.
; CHECK-LABEL: define i32 @likely_arm(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 5
; CHECK:       likely:
; CHECK-NOT:     __thread_local
; CHECK:         br label %join
; CHECK:       rare:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, -3
; CHECK:         call i32 @callee
; OFF-LABEL:   define i32 @likely_arm(
; OFF:         entry:
; OFF-NEXT:      load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 2
; OFF:         likely:
; OFF-NEXT:      load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 3
; OFF:         rare:
; OFF-NEXT:      %r = call i32 @callee
define i32 @likely_arm(i32 %x) {
entry:
  %a = mul i32 %x, 3
  %c = icmp sgt i32 %a, 7
  br i1 %c, label %likely, label %rare, !prof !0
likely:
  %l = add i32 %a, 1
  %l2 = xor i32 %l, 5
  %l3 = shl i32 %l2, 1
  br label %join
rare:
  %r = call i32 @callee(i32 %a)
  br label %join
join:
  %v = phi i32 [ %l3, %likely ], [ %r, %rare ]
  ret i32 %v
}

; entry (2) carries outer (2) and, through it, inner (2): the inner rare arm takes back
; inner's 2, the outer rare arm (1 of its own) both: 1 - 2 - 2.
; CHECK-LABEL: define i32 @nested(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 6
; CHECK:       outer:
; CHECK-NOT:     __thread_local
; CHECK:       inner:
; CHECK-NOT:     __thread_local
; CHECK:       inner_rare:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, -2
; CHECK:         call i32 @callee
; CHECK:       outer_rare:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, -3
; CHECK:         call i32 @callee
define i32 @nested(i32 %x) {
entry:
  %a = mul i32 %x, 3
  %c = icmp sgt i32 %a, 7
  br i1 %c, label %outer, label %outer_rare, !prof !0
outer:
  %o = add i32 %a, 1
  %oc = icmp slt i32 %o, 100
  br i1 %oc, label %inner, label %inner_rare, !prof !0
inner:
  %i = shl i32 %o, 2
  %i2 = or i32 %i, 1
  br label %inner_join
inner_rare:
  %ir = call i32 @callee(i32 %o)
  br label %inner_join
inner_join:
  %iv = phi i32 [ %i2, %inner ], [ %ir, %inner_rare ]
  br label %join
outer_rare:
  %or = call i32 @callee(i32 %a)
  %or2 = add i32 %or, 9
  br label %join
join:
  %v = phi i32 [ %iv, %inner_join ], [ %or2, %outer_rare ]
  ret i32 %v
}

; No likelier arm, both charged: the first joins the entry's hook (2 + 1), the second keeps
; a hook of its own charge less the first's (2 - 1). No hook is added on either path.
; CHECK-LABEL: define i32 @even(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 3
; CHECK:       left:
; CHECK-NOT:     __thread_local
; CHECK:       right:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
define i32 @even(i32 %x) {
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
  ret i32 %v
}

; No likelier arm and the other arm uncharged: taking the charge early would add a hook there.
; CHECK-LABEL: define i32 @uncharged_arm(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:       left:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK:       right:
; CHECK-NOT:     __thread_local
; CHECK:         call void @__commit_tls()
define i32 @uncharged_arm(i32 %x) {
entry:
  %a = mul i32 %x, 3
  %c = icmp sgt i32 %a, 7
  br i1 %c, label %left, label %right
left:
  %l = add i32 %a, 1
  ret i32 %l
right:
  ret i32 %a
}

; A triangle: the rare arm calls and goes on to the join, charged early in entry (2 + 3);
; the arm takes the join's 3 back before its call (1 - 3) and adds it again at its end.
; CHECK-LABEL: define i32 @triangle(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 5
; CHECK:       rare:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, -2
; CHECK:         %r = call i32 @callee
; CHECK-NEXT:    %r2 = add i32 %r, 1
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 3
; CHECK:         br label %join
; CHECK:       join:
; CHECK-NOT:     __thread_local
; CHECK:         call void @__commit_tls()
; OFF-LABEL:   define i32 @triangle(
; OFF:         join:
; OFF-NEXT:      %v = phi
; OFF-NEXT:      load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 3
define i32 @triangle(i32 %x) {
entry:
  %a = mul i32 %x, 3
  %c = icmp sgt i32 %a, 7
  br i1 %c, label %rare, label %join, !prof !1
rare:
  %r = call i32 @callee(i32 %a)
  %r2 = add i32 %r, 1
  br label %join
join:
  %v = phi i32 [ %a, %entry ], [ %r2, %rare ]
  %w = mul i32 %v, %v
  %y = xor i32 %w, 9
  %z = add i32 %y, %x
  ret i32 %z
}

; STATS: 5 kel-metering - Block charges taken early at the branch before them, taken back on the other arm

!0 = !{!"branch_weights", i32 2000, i32 1}
!1 = !{!"branch_weights", i32 1, i32 2000}
