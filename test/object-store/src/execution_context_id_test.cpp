/*
 * Checks that an execution context id equals another only when both kind and value agree, whether
 * it stands for the calling thread or for an address handed in.
 */
#include <execution_context_id.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace tessel;

namespace {

using Context = util::Optional<AbstractExecutionContextID>;

TEST(AnyExecutionContextID, ThreadOrBindingContextByKindAndValue)
{
    const AnyExecutionContextID here;
    EXPECT_EQ(here.kind(), AnyExecutionContextID::Kind::Thread);
    EXPECT_EQ(here.value(), AnyExecutionContextID::thread_value(::pthread_self()));
    // An empty optional falls back to the calling thread, as the default constructor does.
    EXPECT_EQ(here, AnyExecutionContextID(util::none));

    AnyExecutionContextID there = here;
    // join() orders the new thread's write before the comparison, and this thread is still
    // running, so their pthread ids differ.
    std::thread([&] { there = AnyExecutionContextID(); }).join();
    EXPECT_NE(here, there);

    // Only the addresses matter: two live objects never share one.
    int a = 0, b = 0;
    const AnyExecutionContextID context_a{Context(&a)};
    EXPECT_EQ(context_a.kind(), AnyExecutionContextID::Kind::Abstract);
    EXPECT_EQ(context_a.value(), reinterpret_cast<std::uintptr_t>(&a));
    EXPECT_EQ(context_a, AnyExecutionContextID(Context(&a)));
    EXPECT_NE(context_a, AnyExecutionContextID(Context(&b)));

    // Same value, other kind: not the same context.
    const AnyExecutionContextID as_context(Context(reinterpret_cast<void*>(here.value())));
    EXPECT_EQ(as_context.value(), here.value());
    EXPECT_NE(as_context, here);
    // Pins the numbers, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(AnyExecutionContextID::Kind::Thread), 0);
    EXPECT_EQ(static_cast<int>(AnyExecutionContextID::Kind::Abstract), 1);
}

} // namespace
