; The fuel measure: address arithmetic (getelementptr) and casts that change no bits are free,
; every other instruction that does work counts 1, and a block of free instructions only still
; charges 1. -kel-metering-charge-addressing counts them again.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -kel-metering-charge-addressing -passes='kel-metering<plain>' -S %s | FileCheck %s --check-prefix=CHARGED
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

; Two getelementptrs, a bitcast, a ptrtoint and an inttoptr of the pointer's width are free;
; the loads, the add, the store, the truncation and the widening count: 6.
; CHECK-LABEL: define i64 @addressing(
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 6
; CHARGED-LABEL: define i64 @addressing(
; CHARGED-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHARGED-NEXT:    add i64 {{%.*}}, 11
define i64 @addressing(i32* %a, i64 %i) {
  %p = getelementptr inbounds i32, i32* %a, i64 %i
  %q = getelementptr inbounds i32, i32* %p, i64 1
  %v = load i32, i32* %q
  %b = bitcast i32* %p to i64*
  %w = load i64, i64* %b
  %n = ptrtoint i32* %a to i64
  %m = inttoptr i64 %n to i8*
  %s = add i64 %w, %n
  store i8 0, i8* %m
  %t = trunc i64 %s to i32
  %x = zext i32 %t to i64
  ret i64 %x
}

; A block of address arithmetic only charges 1; a block that computes nothing has no hook.
; CHECK-LABEL: define i8* @free_only(
; CHECK:       entry:
; CHECK-NEXT:    br i1 %c, label %step, label %done
; CHECK:       step:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHARGED-LABEL: define i8* @free_only(
; CHARGED:       step:
; CHARGED-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHARGED-NEXT:    add i64 {{%.*}}, 2
define i8* @free_only(i32* %a, i1 %c) {
entry:
  br i1 %c, label %step, label %done
step:
  %p = getelementptr i32, i32* %a, i64 4
  %q = bitcast i32* %p to i8*
  br label %done
done:
  %r = phi i8* [ %q, %step ], [ null, %entry ]
  ret i8* %r
}

; STATS: 1 kel-metering - Blocks of free instructions only, charged 1
