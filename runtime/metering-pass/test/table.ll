; The constant table: hooks read their signature constants from one private table of the
; translation unit instead of 64-bit immediates, and the table holds exactly the constants
; that the immediates of one hook per block would carry, in hook order.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s -o %t.immediates
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-merge=false -kel-metering-hoist=false -passes='kel-metering<plain>' -S %s -o %t.table
; RUN: cat %t.immediates %t.table | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes='kel-metering<registers>' -S %s | FileCheck %s --check-prefix=REGISTERS
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes='kel-metering<registers>' -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @callee(i32)

; The immediates of one hook per block.
; CHECK-NOT:   kel.signature_constants
; CHECK-LABEL: define i32 @first(
; CHECK:         xor i64 {{%.*}}, [[C0:-?[0-9]+]]
; CHECK-LABEL: define i32 @second(
; CHECK:         xor i64 {{%.*}}, [[C1:-?[0-9]+]]
; CHECK:       more:
; CHECK:         xor i64 {{%.*}}, [[C2:-?[0-9]+]]
; The same constants from the table, read with loads that sanitizers leave alone.
; CHECK:       @kel.signature_constants = private unnamed_addr constant [3 x i64] [i64 [[C0]], i64 [[C1]], i64 [[C2]]], align 8
; CHECK-NOT:   kel.signature_constants.placeholder
; CHECK-LABEL: define i32 @first(
; CHECK:         [[L0:%[0-9]+]] = load i64, i64* getelementptr inbounds ([3 x i64], [3 x i64]* @kel.signature_constants, i64 0, i64 0), align 8, !invariant.load !{{[0-9]+}}, !nosanitize
; CHECK:         [[S0:%[0-9]+]] = load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    xor i64 [[S0]], [[L0]]
; CHECK-LABEL: define i32 @second(
; CHECK:         getelementptr inbounds ([3 x i64], [3 x i64]* @kel.signature_constants, i64 0, i64 1)
; CHECK:       more:
; CHECK:         getelementptr inbounds ([3 x i64], [3 x i64]* @kel.signature_constants, i64 0, i64 2)

; In the register form the pending signature folds the loaded constant.
; REGISTERS-LABEL: define i32 @first(
; REGISTERS:         [[L:%[0-9]+]] = load i64, i64* getelementptr inbounds ([3 x i64], [3 x i64]* @kel.signature_constants, i64 0, i64 0)
; REGISTERS:         xor i64 {{%[0-9]+}}, [[L]]
; REGISTERS-NEXT:    store i64 {{%[0-9]+}}, i64* @__thread_local_runtime_signature
; REGISTERS-NEXT:    call void @__commit_tls()

; STATS: 3 kel-metering - Entries of the constant table (a parity pair counts two)

define i32 @first(i32 %x) {
  %y = mul i32 %x, 7
  ret i32 %y
}

define i32 @second(i32 %x) {
entry:
  %c = icmp sgt i32 %x, 0
  br i1 %c, label %more, label %done
more:
  %y = call i32 @callee(i32 %x)
  %z = add i32 %y, 1
  br label %done
done:
  %r = phi i32 [ %z, %more ], [ 0, %entry ]
  ret i32 %r
}
