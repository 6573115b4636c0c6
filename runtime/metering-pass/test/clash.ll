; Names of the metering run-time used for something else are a compile error of the code, not
; a crash of the pass.
; RUN: split-file %s %t
; RUN: not opt -load-pass-plugin=%plugin -passes=kel-metering -disable-output %t/accumulator.ll 2>&1 | FileCheck %s --check-prefix=ACCUMULATOR
; RUN: not opt -load-pass-plugin=%plugin -passes=kel-metering -disable-output %t/commit.ll 2>&1 | FileCheck %s --check-prefix=COMMIT

; ACCUMULATOR: error: kel-metering: __thread_local_fuel_used is not a 64-bit integer variable in {{.*}}accumulator.ll; the module's code must not define the metering run-time's names
; COMMIT: error: kel-metering: __commit_tls is not a function of no arguments returning void in {{.*}}commit.ll

;--- accumulator.ll
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@__thread_local_fuel_used = global i32 0

define void @f() {
  ret void
}

;--- commit.ll
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

define i32 @__commit_tls(i32 %x) {
  ret i32 %x
}

define void @f() {
  ret void
}
