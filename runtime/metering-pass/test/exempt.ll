; The run-time and the start-up code are left alone; signature constants are fixed per block.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s | FileCheck %s
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<registers>' -S %s | FileCheck %s --check-prefix=EXEMPT
; Instrumenting the same input twice gives the same constants.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s -o %t.first
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s -o %t.second
; RUN: diff %t.first %t.second

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@__thread_local_fuel_used = external thread_local(initialexec) global i64
@__thread_local_runtime_signature = external thread_local(initialexec) global i64
@__fuel_remaining = global i64 10000
@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @_GLOBAL__sub_I_unit, i8* null }]

declare void @exit(i32)

; CHECK-LABEL: define void @__check_fuel(
; CHECK-NEXT:    %r = atomicrmw sub
; CHECK-NEXT:    %stop = icmp slt
; CHECK-NEXT:    br i1 %stop
; CHECK:       out:
; CHECK-NEXT:    call void @exit(i32 87)
; CHECK-NEXT:    unreachable
; CHECK:       back:
; CHECK-NEXT:    ret void
; EXEMPT-LABEL: define void @__check_fuel(
; EXEMPT-NOT:     __thread_local
; EXEMPT-NOT:     __commit_tls
; EXEMPT:       }
define void @__check_fuel(i64 %amount) {
  %r = atomicrmw sub i64* @__fuel_remaining, i64 %amount monotonic
  %stop = icmp slt i64 %r, %amount
  br i1 %stop, label %out, label %back
out:
  call void @exit(i32 87)
  unreachable
back:
  ret void
}

; CHECK-LABEL: define void @__commit_tls(
; CHECK-NEXT:    %f = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    call void @__check_fuel(i64 %f)
; CHECK-NEXT:    store i64 0, i64* @__thread_local_fuel_used
; CHECK-NEXT:    ret void
; EXEMPT-LABEL: define void @__commit_tls(
; EXEMPT-NEXT:    %f = load i64
; EXEMPT-NEXT:    call void @__check_fuel(i64 %f)
; EXEMPT-NEXT:    store i64 0
; EXEMPT-NEXT:    ret void
define void @__commit_tls() {
  %f = load i64, i64* @__thread_local_fuel_used
  call void @__check_fuel(i64 %f)
  store i64 0, i64* @__thread_local_fuel_used
  ret void
}

; Start-up code runs at load, which must not touch the metering globals.
; CHECK-LABEL: define internal void @__cxx_global_var_init(
; CHECK-NEXT:    store i64 1, i64* @__fuel_remaining
; CHECK-NEXT:    ret void
define internal void @__cxx_global_var_init() {
  store i64 1, i64* @__fuel_remaining
  ret void
}

; CHECK-LABEL: define internal void @_GLOBAL__sub_I_unit(
; CHECK-NEXT:    call void @__cxx_global_var_init()
; CHECK-NEXT:    ret void
define internal void @_GLOBAL__sub_I_unit() {
  call void @__cxx_global_var_init()
  ret void
}

; Every block has its own constant, and so has the same position in another function.
; CHECK-LABEL: define i64 @first(
; CHECK:         xor i64 {{%.*}}, [[A0:-?[0-9]+]]
; CHECK:       next:
; CHECK:         xor i64 {{%.*}}, [[A1:-?[0-9]+]]
; CHECK-LABEL: define i64 @second(
; CHECK-NOT:     xor i64 {{%.*}}, [[A0]]{{$}}
; CHECK-NOT:     xor i64 {{%.*}}, [[A1]]{{$}}
; CHECK:         ret i64
define i64 @first(i64 %x) {
  %a = add i64 %x, 1
  br label %next
next:
  %b = add i64 %a, 1
  ret i64 %b
}

define i64 @second(i64 %x) {
  %a = add i64 %x, 1
  br label %next
next:
  %b = add i64 %a, 1
  ret i64 %b
}
