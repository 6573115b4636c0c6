; The fuel measure: address arithmetic (getelementptr, and index arithmetic by constants that
; only getelementptrs use), casts that change no bits, width changes of integers other than
; flags, integer compares (charged in what uses them) and prefetches are free; every other
; instruction that does work counts 1, and a block of free instructions only still charges 1.
; -kel-metering-charge-addressing counts them again.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -kel-metering-charge-addressing -passes='kel-metering<plain>' -S %s | FileCheck %s --check-prefix=CHARGED
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -kel-metering-fuel-measure=2 -passes='kel-metering<plain>' -S %s | FileCheck %s --check-prefix=M2
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -kel-metering-fuel-measure=3 -passes='kel-metering<plain>' -S %s | FileCheck %s --check-prefix=M3
; RUN: not opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=5 -passes='kel-metering<plain>' -disable-output %s 2>&1 | FileCheck %s --check-prefix=BAD
; RUN: not opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=1 -passes='kel-metering<plain>' -disable-output %s 2>&1 | FileCheck %s --check-prefix=BAD1
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

; Two getelementptrs, a bitcast, a ptrtoint and an inttoptr of the pointer's width, the
; truncation and the widening are free; the loads, the add and the store count: 4.
; CHECK-LABEL: define i64 @addressing(
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 4
; Measure 2 counts the truncation and the widening: 6.
; M2-LABEL: define i64 @addressing(
; M2-NEXT:    load i64, i64* @__thread_local_fuel_used
; M2-NEXT:    add i64 {{%.*}}, 6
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

; Free: the compare of the branch, the compare of the select, the sign extension, the shift
; and the add that only index the getelementptr. Counted: the load, the select, the widening
; of a flag, the shift whose result is also added (an index and a value), the add of the two
; and the store: 6 of 14.
; CHECK-LABEL: define i32 @compares_and_indices(
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 6
; Measure 2 also counts the three compares, the sign extension, the widening and the index
; arithmetic: 12.
; M2-LABEL: define i32 @compares_and_indices(
; M2-NEXT:    load i64, i64* @__thread_local_fuel_used
; M2-NEXT:    add i64 {{%.*}}, 12
; CHARGED-LABEL: define i32 @compares_and_indices(
; CHARGED-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHARGED-NEXT:    add i64 {{%.*}}, 14
define i32 @compares_and_indices(i32* %a, i32 %i, i32 %j) {
  %wide = sext i32 %i to i64
  %twice = shl i64 %wide, 1
  %next = add i64 %twice, 1
  %p = getelementptr i32, i32* %a, i64 %next
  %v = load i32, i32* %p
  %less = icmp slt i32 %v, %j
  %m = select i1 %less, i32 %v, i32 %j
  %eq = icmp eq i32 %v, 0
  %flag = zext i1 %eq to i32
  %shifted = shl i32 %j, 2
  %q = getelementptr i32, i32* %a, i32 %shifted
  %sum = add i32 %shifted, %flag
  store i32 %sum, i32* %q
  %done = icmp sgt i32 %m, %sum
  br i1 %done, label %yes, label %no
yes:
  ret i32 %m
no:
  ret i32 %sum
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

; A prefetch computes nothing: the loads and the add count, the two prefetches are free (3);
; measure 3 counts them (5). A block of a prefetch alone charges 1, as any computing block.
; CHECK-LABEL: define i32 @prefetches(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 3
; CHECK:       again:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; M3-LABEL: define i32 @prefetches(
; M3-NEXT:  entry:
; M3-NEXT:    load i64, i64* @__thread_local_fuel_used
; M3-NEXT:    add i64 {{%.*}}, 5
; M3:         again:
; M3-NEXT:    load i64, i64* @__thread_local_fuel_used
; M3-NEXT:    add i64 {{%.*}}, 1
; CHARGED-LABEL: define i32 @prefetches(
; CHARGED-NEXT:  entry:
; CHARGED-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHARGED-NEXT:    add i64 {{%.*}}, 8
define i32 @prefetches(i32* %a, i64 %i, i1 %c) {
entry:
  %p = getelementptr i32, i32* %a, i64 %i
  %v = load i32, i32* %p
  %w = load i32, i32* %a
  %q = bitcast i32* %p to i8*
  call void @llvm.prefetch.p0i8(i8* %q, i32 0, i32 3, i32 1)
  %r = getelementptr i8, i8* %q, i64 64
  call void @llvm.prefetch.p0i8(i8* %r, i32 1, i32 3, i32 1)
  %s = add i32 %v, %w
  br i1 %c, label %again, label %done
again:
  call void @llvm.prefetch.p0i8(i8* %q, i32 0, i32 3, i32 1)
  br label %done
done:
  ret i32 %s
}

declare void @llvm.prefetch.p0i8(i8* nocapture readonly, i32 immarg, i32 immarg, i32 immarg)

; STATS: 2 kel-metering - Blocks of free instructions only, charged 1
; BAD: kel-metering: -kel-metering-fuel-measure must be 2, 3 or 4, not 5
; BAD1: kel-metering: -kel-metering-fuel-measure must be 2, 3 or 4, not 1
