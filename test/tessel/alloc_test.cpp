#include <tessel/alloc.hpp>

#include <tessel/util/backtrace.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

using tessel::Allocator;
using tessel::MemRef;

namespace {

// A static object that, once armed, allocates and frees a node through the
// default allocator while the program's statics are destroyed. It is made
// before any test asks for the allocator, so it is destroyed after anything
// made on first use. The sanitizer build reports a call on a destroyed
// allocator; a plain build may get away with it.
struct NodeFreedAtExit {
    bool armed = false;
    ~NodeFreedAtExit()
    {
        if (!armed)
            return;
        Allocator& alloc = Allocator::get_default();
        MemRef mem = alloc.alloc(8);
        alloc.free_(mem);
    }
} g_node_freed_at_exit;

TEST(DefaultAllocator, OutlivesTheProgramsStatics)
{
    auto outcome = tessel::test::run_in_child([] {
        Allocator::get_default().free_(Allocator::get_default().alloc(8));
        g_node_freed_at_exit.armed = true;
        std::exit(0);
    });
    EXPECT_FALSE(outcome.aborted) << outcome.stderr_text;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}

TEST(DefaultAllocator, ReferencesAreAddresses)
{
    Allocator& alloc = Allocator::get_default();
    EXPECT_EQ(&alloc, &Allocator::get_default());
    MemRef mem = alloc.alloc(64);
    EXPECT_EQ(reinterpret_cast<tessel::ref_type>(mem.get_addr()), mem.get_ref());
    EXPECT_EQ(alloc.translate(mem.get_ref()), mem.get_addr());
    EXPECT_TRUE(alloc.is_read_only(0));
    EXPECT_FALSE(alloc.is_read_only(mem.get_ref()));
    EXPECT_FALSE(alloc.is_read_only(8));

    std::memset(mem.get_addr(), 0x5A, 64);
    MemRef grown = alloc.realloc_(mem.get_ref(), mem.get_addr(), 64, 4096);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(static_cast<unsigned char>(grown.get_addr()[i]), 0x5A);
    alloc.free_(grown);
}

TEST(DefaultAllocator, ExhaustedHeapThrowsWithCallStack)
{
    Allocator& alloc = Allocator::get_default();
    const size_t huge = std::numeric_limits<size_t>::max() / 2;
    try {
        alloc.alloc(huge);
        FAIL() << "allocation of " << huge << " bytes succeeded";
    }
    catch (const std::bad_alloc& e) {
        EXPECT_NE(dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase*>(&e), nullptr);
        EXPECT_NE(std::string(e.what()).find("\nException backtrace:\n"), std::string::npos);
    }

    MemRef mem = alloc.alloc(16);
    std::memcpy(mem.get_addr(), "still here", 11);
    EXPECT_THROW(alloc.realloc_(mem.get_ref(), mem.get_addr(), 16, huge), std::bad_alloc);
    // A failed reallocation leaves the old block valid and the caller's.
    EXPECT_STREQ(mem.get_addr(), "still here");
    alloc.free_(mem);
}

} // namespace
