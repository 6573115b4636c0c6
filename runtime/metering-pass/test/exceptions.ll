; Landing pads, unwind paths and paths that end the process.
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare i32 @may_throw(i32)
declare void @abort_now() noreturn
declare i32 @__gxx_personality_v0(...)

; The landing pad's hook follows the landingpad; the pad itself counts nothing. The
; cleanup ends in `resume` and makes no commit; the normal path commits before its return.
; CHECK-LABEL: define i32 @cleanup(
; CHECK:         invoke i32 @may_throw(i32 %x)
; CHECK:       ok:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK:         %r = add i32 %v, 1
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %r
; CHECK:       pad:
; CHECK-NEXT:    %lp = landingpad { i8*, i32 }
; CHECK-NEXT:            cleanup
; CHECK-NEXT:    [[F:%.*]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 [[F]], 2
; CHECK-NEXT:    store
; CHECK-NEXT:    load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    xor
; CHECK-NEXT:    store
; CHECK-NEXT:    %sel = extractvalue { i8*, i32 } %lp, 1
; CHECK-NOT:     __commit_tls
; CHECK:         resume { i8*, i32 } %lp2
; CHECK-NEXT:  }
define i32 @cleanup(i32 %x) personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  %v = invoke i32 @may_throw(i32 %x) to label %ok unwind label %pad
ok:
  %r = add i32 %v, 1
  ret i32 %r
pad:
  %lp = landingpad { i8*, i32 } cleanup
  %sel = extractvalue { i8*, i32 } %lp, 1
  %lp2 = insertvalue { i8*, i32 } %lp, i32 %sel, 1
  resume { i8*, i32 } %lp2
}

; A path that ends in `unreachable` charges its block but makes no commit.
; CHECK-LABEL: define i32 @fatal(
; CHECK:       bad:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK-NOT:     __commit_tls
; CHECK:         call void @abort_now()
; CHECK-NEXT:    unreachable
; CHECK:       good:
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %x
define i32 @fatal(i32 %x) {
entry:
  %c = icmp slt i32 %x, 0
  br i1 %c, label %bad, label %good
bad:
  %y = sub i32 0, %x
  call void @abort_now()
  unreachable
good:
  ret i32 %x
}

; A musttail call stays next to its return: the commit goes before the call.
; CHECK-LABEL: define i32 @forward(
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    %r = musttail call i32 @may_throw(i32 %y)
; CHECK-NEXT:    ret i32 %r
define i32 @forward(i32 %x) {
  %y = add i32 %x, 1
  %r = musttail call i32 @may_throw(i32 %y)
  ret i32 %r
}
