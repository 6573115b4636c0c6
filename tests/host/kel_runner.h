// The runner of the kel binary is tests/support/kel_runner.h; this name stays for the test
// files that include it from here.
#pragma once

#include <tests/support/kel_runner.h>
