; Merging across exits: a loop header's hook carries the latch's charge although a path that
; ends the function (here through a call that does not return) leaves the loop before the
; latch; that path takes the latch's charge back before its call (constants as immediates).
; Off by default: it cuts instructions but measured no faster on the solver. Hoisting is off
; here: it would charge this loop in its preheader (dead_ends.ll).
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-merge-across-exits -kel-metering-hoist=false -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -kel-metering-constant-table=false -kel-metering-merge-across-exits=false -kel-metering-hoist=false -S %s | FileCheck %s --check-prefix=OFF

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare void @fail(i32) noreturn

; CHECK-LABEL: define i32 @checked(
; CHECK:       loop:
; CHECK:         add i64 {{%.*}}, 5
; CHECK:         xor i64 {{%.*}}, {{-?[0-9]+}}
; CHECK:       broken:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, -3
; CHECK-NEXT:    store
; CHECK-NEXT:    load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    xor i64 {{%.*}}, [[LATCH:-?[0-9]+]]
; CHECK-NEXT:    store
; CHECK-NEXT:    call void @fail(i32 %v)
; CHECK:       latch:
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %more
; Without it the latch keeps its own hook.
; OFF-LABEL:   define i32 @checked(
; OFF:         loop:
; OFF:           add i64 {{%.*}}, 2
; OFF:         broken:
; OFF-NEXT:      call void @fail(i32 %v)
; OFF:         latch:
; OFF-NEXT:      load i64, i64* @__thread_local_fuel_used
; OFF-NEXT:      add i64 {{%.*}}, 3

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
  %i1 = add i32 %i, 1
  %more = icmp slt i32 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i32 %s1
}
