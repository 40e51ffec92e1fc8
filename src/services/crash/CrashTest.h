#pragma once

namespace crash {

// Provokes a real fault on the calling thread so the whole crash path
// (capture, dump, alert) can be exercised on demand:
//   1  store through a null pointer
//   2  store far past a local array, outside the thread's stack
//   3  integer division by zero
//   4  store to the address 0xDEADBEEF
//   5  stack overflow by recursion
//   any other value: as 1
// Every value is reached through a variable, so no fault is optimised away.
class CrashTest final
{
public:
    static void trigger(int crashType);

    // How many levels type 5 recurses at most: enough to overflow the calling
    // thread's stack twice over (the levels are 50 KiB each), at least 50.
    static int overflowDepthLimit();
};

} // namespace crash
