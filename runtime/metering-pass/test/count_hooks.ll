; -kel-metering-count-hooks, for a benchmark build of the module: every hook also adds 1 to
; @__kel_hooks_run and every flush of the register form left after folding adds 1 to
; @__kel_flushes_run. Without the counting (its values are named kel.count) the code is that of
; the pass without the option, in both forms, so fuel and signature do not move.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes='kel-metering<plain>' -S %s -o %t.plain
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes='kel-metering<plain>' -kel-metering-count-hooks -S %s -o %t.plain-counted
; RUN: FileCheck %s --check-prefix=PLAIN < %t.plain-counted
; RUN: grep -v -e 'kel\.count' -e '@__kel_hooks_run = ' -e '@__kel_flushes_run = ' %t.plain-counted > %t.plain-stripped
; RUN: diff %t.plain %t.plain-stripped
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes='kel-metering<registers>' -S %s -o %t.registers
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes='kel-metering<registers>' -kel-metering-count-hooks -S %s -o %t.registers-counted
; RUN: FileCheck %s --check-prefix=REGISTERS < %t.registers-counted
; RUN: grep -v -e 'kel\.count' -e '@__kel_hooks_run = ' -e '@__kel_flushes_run = ' %t.registers-counted > %t.registers-stripped
; RUN: diff %t.registers %t.registers-stripped
; RUN: not opt -load=%plugin -load-pass-plugin=%plugin -passes=kel-metering -kel-metering-count-hooks -disable-output %S/Inputs/count_hooks_clash.ll 2>&1 | FileCheck %s --check-prefix=CLASH
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes=kel-metering -disable-output %S/Inputs/count_hooks_clash.ll

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare void @callee()

; Two hooks (entry; positive), each counted once where it charges; the loop's charge is hoisted
; into its preheader and counted there once, not per iteration. In the register form the
; flushes before the call and before the commit count, the hooks count at their points.
; PLAIN-LABEL:  define i32 @branch_and_loop(
; PLAIN:        entry:
; PLAIN:          store i64 {{.*}}, i64* @__thread_local_runtime_signature
; PLAIN-NEXT:     %kel.count = load i64, i64* @__kel_hooks_run
; PLAIN-NEXT:     %kel.count.next = add i64 %kel.count, 1
; PLAIN-NEXT:     store i64 %kel.count.next, i64* @__kel_hooks_run
; PLAIN:        positive:
; PLAIN:          store i64 {{.*}}, i64* @__thread_local_runtime_signature
; PLAIN-NEXT:     load i64, i64* @__kel_hooks_run
; PLAIN:          call void @callee()
; PLAIN:        preheader:
; PLAIN:          kel.loop.fuel
; PLAIN:          load i64, i64* @__kel_hooks_run
; PLAIN:        loop:
; PLAIN-NOT:      @__kel_hooks_run
; PLAIN:        done:
; PLAIN-NOT:      @__kel_flushes_run
; PLAIN:          ret i32
; REGISTERS-LABEL: define i32 @branch_and_loop(
; REGISTERS:       entry:
; REGISTERS:         load i64, i64* @__kel_hooks_run
; REGISTERS:       positive:
; REGISTERS:         load i64, i64* @__kel_hooks_run
; REGISTERS:         store i64 {{.*}}, i64* @__thread_local_fuel_used
; REGISTERS-NEXT:    %kel.count{{[0-9]*}} = load i64, i64* @__kel_flushes_run
; REGISTERS:         call void @callee()
; REGISTERS:       preheader:
; REGISTERS:         load i64, i64* @__kel_hooks_run
; REGISTERS:       loop:
; REGISTERS-NOT:     @__kel_hooks_run
; REGISTERS:       done:
; REGISTERS:         store i64 {{.*}}, i64* @__thread_local_fuel_used
; REGISTERS-NEXT:    load i64, i64* @__kel_flushes_run
; REGISTERS:         call void @__commit_tls()
; REGISTERS-NEXT:    ret i32
define i32 @branch_and_loop(i32* %a, i32 %x, i32 %n) {
entry:
  %c = icmp sgt i32 %x, 0
  br i1 %c, label %positive, label %check
positive:
  %y = mul i32 %x, 3
  call void @callee()
  br label %check
check:
  %pos = icmp sgt i32 %n, 0
  br i1 %pos, label %preheader, label %done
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
  br i1 %more, label %loop, label %done
done:
  %r = phi i32 [ 0, %check ], [ %s1, %loop ]
  ret i32 %r
}

; CLASH: error: kel-metering: __kel_hooks_run is not a 64-bit integer variable
