#!/bin/bash
# Checks the machine code of the built module:
#  - every `ret` of a metered function is preceded, with no call, jump or thread-local access
#    in between, by `call __commit_tls` (only the run-time and the C run-time's start-up and
#    tear-down code are exempt);
#  - the hooks reach the accumulators fs-relative (read-modify-writes when optimised, loads
#    and stores at -O0) and nothing calls a TLS wrapper or __tls_get_addr.
set -euo pipefail
objdump=$1
module=$2
"$objdump" -d --no-show-raw-insn "$module" | awk '
  /^[0-9a-f]+ <[^>]+>:$/ {
    fn = $2; gsub(/[<>:]/, "", fn)
    exempt = (fn ~ /^(__commit_tls|__check_fuel|_init|_fini|frame_dummy|register_tm_clones|deregister_tm_clones|__do_global_dtors_aux)$/ || fn ~ /@plt$/)
    pending = ""
    functions++
    next
  }
  /__tls_get_addr|<_ZTW/ { print "TLS wrapper or __tls_get_addr: " $0; bad++ }
  exempt { next }
  /%fs:/ { hooks++ }
  /\tcall/ { pending = ($0 ~ /<__commit_tls>/) ? "commit" : ""; next }
  /\tj[a-z]+ / || /%fs:/ { pending = ""; next }
  /\tret/ {
    checked++
    if (pending != "commit") { print "return without a commit in " fn ": " $0; bad++ }
    pending = ""
  }
  END {
    printf "%d functions, %d returns checked, %d fs-relative accesses in metered code\n", functions, checked, hooks
    if (checked == 0 || hooks == 0) { print "nothing to check"; exit 1 }
    exit bad > 0
  }'
