// What code outside the metering run-time needs to know of it.
//
// In the metered module every return of a function is a commit: two atomic updates of the
// shared counters. A small helper called once per clause or per literal would commit on every
// call. KEL_COMMIT_WITH_CALLER forces such a helper inline: its code is metered as part of the
// blocks of the function that calls it, and it makes no commit of its own.
#pragma once

#define KEL_COMMIT_WITH_CALLER [[gnu::always_inline]] inline
