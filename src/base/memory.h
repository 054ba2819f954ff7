// Handing freed heap memory back to the kernel.
#pragma once

namespace velnor {

// malloc_trim(0), at most once in ten seconds however many callers ask:
// what bursts freed in the middle of the heap goes back to the kernel
// (glibc gives back only its top by itself). A trim holds each arena while
// it walks it, and every thread that allocates there waits: call it from a
// thread of normal priority, never from one that may be kept off the cores.
void ReturnFreedMemory();

}  // namespace velnor
