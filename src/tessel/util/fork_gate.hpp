#ifndef TESSEL_UTIL_FORK_GATE_HPP
#define TESSEL_UTIL_FORK_GATE_HPP

namespace tessel::util {

// Lets a process fork only while none of its threads is inside a step.
//
// The address sanitizer's allocator of this compiler takes none of its locks
// around fork(): a child forked while another thread was inside malloc or
// free finds that lock held for good and waits for ever in its first
// allocation. A thread that allocates while another may fork marks each
// piece of its work as a step; whoever forks closes the gate first, which
// waits for every step under way to end and holds new ones back until the
// fork is made. A thread between steps holds no lock and allocates nothing.
//
// Rules for a step: it must never wait for another thread's step to begin
// (a step waiting for one held back at the gate would hold up the fork for
// ever), and it may take no lock that the thread closing the gate holds.
//
// Only in a build under the address sanitizer; elsewhere every call does
// nothing and costs nothing. A child starts with the gate open and no step
// under way.
class ForkGateStep {
public:
    ForkGateStep() noexcept;
    ~ForkGateStep();
    ForkGateStep(const ForkGateStep&) = delete;
    ForkGateStep& operator=(const ForkGateStep&) = delete;
};

// The gate closed for as long as it lives: make the fork in its scope. Not
// to be made inside a step of the same thread.
class ForkGateClosed {
public:
    ForkGateClosed() noexcept;
    ~ForkGateClosed();
    ForkGateClosed(const ForkGateClosed&) = delete;
    ForkGateClosed& operator=(const ForkGateClosed&) = delete;
};

#if !defined(__SANITIZE_ADDRESS__)
inline ForkGateStep::ForkGateStep() noexcept {}
inline ForkGateStep::~ForkGateStep() {}
inline ForkGateClosed::ForkGateClosed() noexcept {}
inline ForkGateClosed::~ForkGateClosed() {}
#endif

} // namespace tessel::util

#endif // TESSEL_UTIL_FORK_GATE_HPP
