// What code outside the metering run-time needs to know of it.
//
// In the metered module every return of a function is a commit: two atomic updates of the
// shared counters. A small helper called once per clause or per literal would commit on every
// call. KEL_COMMIT_WITH_CALLER forces such a helper inline: its code is metered as part of the
// blocks of the function that calls it, and it makes no commit of its own.
#pragma once

#define KEL_COMMIT_WITH_CALLER [[gnu::always_inline]] inline

// The same for a member function declared in its class and defined later in the file: the
// attribute goes on the declaration, since clang drops it from an out-of-class definition of
// a template's member.
#define KEL_COMMIT_WITH_CALLER_MEMBER [[gnu::always_inline]]
