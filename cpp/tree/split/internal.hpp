// The split search's internal namespace. Its names bind within the library:
// in position-independent code a function another library could replace is
// never inlined, and the search's steps, spread over several files, must
// still be inlined into one another as when they were one file's own.
#pragma once

#if defined(__GNUC__)
#define QELTA_SPLIT_NAMESPACE namespace split __attribute__((visibility("hidden")))
#else
#define QELTA_SPLIT_NAMESPACE namespace split
#endif
