; A module whose own code uses the name of a hook counter (count_hooks.ll): an error only when
; the hooks are counted.
target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-unknown-linux-gnu"

@__kel_hooks_run = global i32 0

define i32 @read() {
entry:
  %v = load i32, i32* @__kel_hooks_run
  %w = add i32 %v, 1
  ret i32 %w
}
