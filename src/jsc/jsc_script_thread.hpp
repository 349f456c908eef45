#ifndef TESSEL_JSC_SCRIPT_THREAD_HPP
#define TESSEL_JSC_SCRIPT_THREAD_HPP

namespace tessel::jsc {

// The thread that runs scripts: the calling thread, from now on, with its run
// loop. Native objects that the collector releases on another thread are
// destroyed on this one, through that loop.
void set_script_thread();
// Any thread. Runs `fn(arg)` now on the script thread (or when none was set),
// else posts it to the script thread's run loop; runs it now all the same
// when the loop has no memory left to queue it.
void run_on_script_thread(void (*fn)(void*), void* arg) noexcept;

} // namespace tessel::jsc

#endif
