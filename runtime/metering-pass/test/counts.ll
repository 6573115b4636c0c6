; Fuel counts and hook placement of the plain form.
; The counts are those of fuel measure 2, which counts compares (measure.ll has measure 3).
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -kel-metering-fuel-measure=2 %one_hook_per_block -passes='kel-metering<plain>' -S %s | FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

; The accumulators are declared for C code, initial-exec, with the C names.
; CHECK: @__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
; CHECK: @__thread_local_runtime_signature = external hidden thread_local(initialexec) global i64

declare i32 @callee(i32)
declare void @llvm.lifetime.start.p0i8(i64, i8*)
declare void @llvm.lifetime.end.p0i8(i64, i8*)
declare void @llvm.dbg.value(metadata, metadata, metadata)
declare i32 @llvm.ctpop.i32(i32)

; Two arithmetic instructions; the bitcast (it changes no bits), the static alloca, the
; lifetime markers, the debug value, the call and the return do not count. The hook comes first, the commit last.
; CHECK-LABEL: define i32 @straight(
; CHECK-NEXT:    [[F:%.*]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F]], 2
; CHECK-NEXT:    store i64 [[F1]], i64* @__thread_local_fuel_used
; CHECK-NEXT:    [[S:%.*]] = load i64, i64* @__thread_local_runtime_signature
; CHECK-NEXT:    [[S1:%.*]] = xor i64 [[S]], {{-?[0-9]+}}
; CHECK-NEXT:    store i64 [[S1]], i64* @__thread_local_runtime_signature
; CHECK-NEXT:    %slot = alloca i32
; CHECK:         %r = call i32 @callee(i32 %b)
; CHECK-NEXT:    call void @llvm.lifetime.end.p0i8(i64 4, i8* %p)
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %r
define i32 @straight(i32 %x) {
  %slot = alloca i32
  %p = bitcast i32* %slot to i8*
  call void @llvm.lifetime.start.p0i8(i64 4, i8* %p)
  %a = add i32 %x, 1
  call void @llvm.dbg.value(metadata i32 %a, metadata !1, metadata !DIExpression()), !dbg !6
  %b = mul i32 %a, %x
  %r = call i32 @callee(i32 %b)
  call void @llvm.lifetime.end.p0i8(i64 4, i8* %p)
  ret i32 %r
}

; Intrinsics that expand inline count like any instruction.
; CHECK-LABEL: define i32 @intrinsic(
; CHECK:         add i64 {{%.*}}, 2
define i32 @intrinsic(i32 %x) {
  %n = call i32 @llvm.ctpop.i32(i32 %x)
  %r = shl i32 %n, 1
  ret i32 %r
}

; PHI nodes do not count and the hook goes after them. A block holding only a branch or only
; a call and a return has no hook at all; every return still commits.
; CHECK-LABEL: define i32 @diamond(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK:         %c = icmp
; CHECK-NEXT:    br i1 %c, label %left, label %right
; CHECK:       left:
; CHECK-NEXT:    br label %join
; CHECK:       right:
; CHECK-NEXT:    %y = call i32 @callee(i32 %x)
; CHECK-NEXT:    br label %join
; CHECK:       join:
; CHECK-NEXT:    %v = phi i32 [ 0, %left ], [ %y, %right ]
; CHECK-NEXT:    %w = phi i32 [ 1, %left ], [ 2, %right ]
; CHECK-NEXT:    [[F:%.*]] = load i64, i64* @__thread_local_fuel_used
; CHECK-NEXT:    add i64 [[F]], 4
; CHECK:         %e = sub i32 %d, 1
; CHECK-NEXT:    br i1 %z, label %early, label %out
; CHECK:       out:
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %e
; CHECK:       early:
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 0
define i32 @diamond(i32 %x) {
entry:
  %c = icmp sgt i32 %x, 0
  br i1 %c, label %left, label %right
left:
  br label %join
right:
  %y = call i32 @callee(i32 %x)
  br label %join
join:
  %v = phi i32 [ 0, %left ], [ %y, %right ]
  %w = phi i32 [ 1, %left ], [ 2, %right ]
  %s = add i32 %v, %w
  %d = mul i32 %s, %s
  %z = icmp eq i32 %d, 7
  %e = sub i32 %d, 1
  br i1 %z, label %early, label %out
out:
  ret i32 %e
early:
  ret i32 0
}

; A function whose blocks count nothing still commits at its return.
; CHECK-LABEL: define void @empty(
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret void
; CHECK-NOT:   __thread_local
; CHECK:       }
define void @empty() {
  ret void
}

; The commit is a plain call that does not unwind.
; CHECK: declare hidden void @__commit_tls() #[[COMMIT:[0-9]+]]
; CHECK: attributes #[[COMMIT]] = { nounwind }

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!5}
!0 = distinct !DICompileUnit(language: DW_LANG_C99, file: !2, emissionKind: FullDebug)
!1 = !DILocalVariable(name: "a", scope: !3, file: !2, line: 1, type: !4)
!2 = !DIFile(filename: "t.c", directory: "/")
!3 = distinct !DISubprogram(name: "straight", scope: !2, file: !2, line: 1, unit: !0, spFlags: DISPFlagDefinition)
!4 = !DIBasicType(name: "int", size: 32, encoding: DW_ATE_signed)
!5 = !{i32 2, !"Debug Info Version", i32 3}
!6 = !DILocation(line: 1, scope: !3)
