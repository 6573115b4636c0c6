; The pass's options: -kel-metering-form chooses the hook form as the pipeline parameter does,
; -kel-metering-salt changes every constant and defaults to the build's salt, -stats counts
; what the pass did, and the hook accesses carry !nosanitize. (-load registers the options
; before the command line is read; -load-pass-plugin registers the pass.)
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -S %s -o %t.param
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes=kel-metering -kel-metering-form=plain -S %s -o %t.option
; RUN: diff %t.param %t.option
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -kel-metering-salt=%salt -S %s -o %t.build-salt
; RUN: diff %t.param %t.build-salt
; RUN: opt -load=%plugin -load-pass-plugin=%plugin %one_hook_per_block -passes='kel-metering<plain>' -kel-metering-salt=another -S %s -o %t.other-salt
; RUN: not diff %t.param %t.other-salt
; RUN: FileCheck %s < %t.param
; RUN: opt -load=%plugin -load-pass-plugin=%plugin -passes=kel-metering -kel-metering-form=registers -stats -disable-output %s 2>&1 | FileCheck %s --check-prefix=STATS
; RUN: not opt -load=%plugin -load-pass-plugin=%plugin -passes=kel-metering -kel-metering-form=sideways -disable-output %s 2>&1 | FileCheck %s --check-prefix=FORM
; RUN: not opt -load=%plugin -load-pass-plugin=%plugin -passes=kel-metering -kel-metering-salt= -disable-output %s 2>&1 | FileCheck %s --check-prefix=SALT

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

declare void @callee()

; CHECK-LABEL: define i32 @branch(
; CHECK:       entry:
; CHECK-NEXT:    load i64, i64* @__thread_local_fuel_used, align 8, !nosanitize [[NS:![0-9]+]]
; CHECK-NEXT:    add i64
; CHECK-NEXT:    store i64 {{.*}}, i64* @__thread_local_fuel_used, align 8, !nosanitize [[NS]]
; CHECK-NEXT:    load i64, i64* @__thread_local_runtime_signature, align 8, !nosanitize [[NS]]
; CHECK-NEXT:    xor i64
; CHECK-NEXT:    store i64 {{.*}}, i64* @__thread_local_runtime_signature, align 8, !nosanitize [[NS]]
; CHECK:       [[NS]] = !{}
define i32 @branch(i32 %x) {
entry:
  %c = icmp sgt i32 %x, 0
  br i1 %c, label %positive, label %done
positive:
  %y = mul i32 %x, 3
  call void @callee()
  br label %done
done:
  %r = phi i32 [ %y, %positive ], [ 0, %entry ]
  ret i32 %r
}

; Two blocks do work (entry and positive); one function, one return; flushes before the call
; and before the commit.
; STATS-DAG: 1 kel-metering - Functions metered
; STATS-DAG: 2 kel-metering - Block hooks inserted
; STATS-DAG: 1 kel-metering - Commits inserted before returns
; STATS-DAG: 2 kel-metering - Flushes of pending fuel before calls (register form)

; FORM: Cannot find option named 'sideways'
; SALT: error: kel-metering: -kel-metering-salt must not be empty
