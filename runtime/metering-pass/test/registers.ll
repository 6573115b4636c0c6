; The register form: pending fuel and signature live in SSA values and are added to the
; thread-locals before every call, invoke, resume and commit.
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 %one_hook_per_block -passes='kel-metering<registers>' -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @callee(i32)
declare i32 @llvm.ctpop.i32(i32)
declare i32 @__gxx_personality_v0(...)

; A loop without calls keeps its charges in PHI nodes; the flush before the commit adds the
; whole pending part, and the loop body touches no thread-local.
; CHECK-LABEL: define i32 @loop(
; CHECK:       body:
; CHECK-DAG:     %i = phi i32
; CHECK-DAG:     [[PF:%kel.fuel[.0-9]*]] = phi i64 [ 0, %entry ], [ [[F:%[0-9]+]], %body ]
; CHECK-DAG:     [[PS:%kel.signature[.0-9]*]] = phi i64 [ 0, %entry ], [ [[S:%[0-9]+]], %body ]
; CHECK:         [[F]] = add i64 [[PF]], 3
; CHECK-NEXT:    [[S]] = xor i64 [[PS]], {{-?[0-9]+}}
; CHECK-NOT:     __thread_local
; CHECK:         br i1 %done, label %exit, label %body
; CHECK:       exit:
; CHECK-NEXT:    [[T:%.*]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    [[T1:%.*]] = add i64 [[T]], [[F]]
; CHECK-NEXT:    store i64 [[T1]], i64* @__thread_local_fuel_used
; CHECK-NEXT:    [[U:%.*]] = load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    [[U1:%.*]] = xor i64 [[U]], [[S]]
; CHECK-NEXT:    store i64 [[U1]], i64* @__thread_local_runtime_signature
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %n
define i32 @loop(i32 %x) {
entry:
  br label %body
body:
  %i = phi i32 [ 0, %entry ], [ %n, %body ]
  %n = add i32 %i, 1
  %m = mul i32 %n, %x
  %done = icmp sgt i32 %m, 100
  br i1 %done, label %exit, label %body
exit:
  ret i32 %n
}

; Before a call everything pending goes out, so the callee's commit sees it; an intrinsic is
; not a call that can commit. After the call nothing is pending, and the commit flushes only
; the last block's charge.
; CHECK-LABEL: define i32 @calls(
; CHECK-NEXT:    %p = call i32 @llvm.ctpop.i32(i32 %x)
; CHECK-NEXT:    %y = add i32 %p, 1
; CHECK-NEXT:    [[T:%.*]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    [[T1:%.*]] = add i64 [[T]], 2
; CHECK-NEXT:    store i64 [[T1]], i64* @__thread_local_fuel_used
; CHECK-NEXT:    load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    xor i64
; CHECK-NEXT:    store i64
; CHECK-NEXT:    %r = call i32 @callee(i32 %y)
; CHECK-NEXT:    %r2 = call i32 @callee(i32 %r)
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %r2
define i32 @calls(i32 %x) {
  %p = call i32 @llvm.ctpop.i32(i32 %x)
  %y = add i32 %p, 1
  %r = call i32 @callee(i32 %y)
  %r2 = call i32 @callee(i32 %r)
  ret i32 %r2
}

; An invoke flushes before it: a callee that unwinds finds the caller's part already out.
; The landing pad's charge goes out before the resume.
; CHECK-LABEL: define i32 @unwinds(
; CHECK:         store i64 {{%.*}}, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    %v = invoke i32 @callee(i32 %y)
; CHECK:       pad:
; CHECK-NEXT:    %lp = landingpad
; CHECK-NEXT:      cleanup
; CHECK-NEXT:    %sel = extractvalue
; CHECK-NEXT:    [[T:%.*]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 [[T]], 1
; CHECK-NEXT:    store
; CHECK-NEXT:    load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    xor
; CHECK-NEXT:    store
; CHECK-NEXT:    resume
define i32 @unwinds(i32 %x) personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  %y = add i32 %x, 1
  %v = invoke i32 @callee(i32 %y) to label %ok unwind label %pad
ok:
  ret i32 %v
pad:
  %lp = landingpad { i8*, i32 } cleanup
  %sel = extractvalue { i8*, i32 } %lp, 1
  resume { i8*, i32 } %lp
}
