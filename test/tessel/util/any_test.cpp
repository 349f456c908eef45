/*
 * Checks a type-erased value holder by what its casts return and by counting the objects it keeps
 * alive. One test covers casts, type checks and the empty state with strings; a template then runs
 * one fixed sequence of copies, moves, swaps and assignments over pairs of counted types; the last
 * test sets a struct of plain bytes beside a counted one. The counters are static and carry over
 * between runs, so each sequence closes its scope and checks that they are back at zero.
 */
#include <tessel/util/any.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <typeinfo>

using tessel::util::Any;
using tessel::util::any_cast;

namespace {

TEST(Any, CopiesOwnTheirValueAndCastsCheckTheType)
{
    Any a(std::string("one"));
    Any b = a;
    any_cast<std::string>(b) += "!";
    EXPECT_EQ(any_cast<std::string>(a), "one");
    EXPECT_EQ(any_cast<std::string>(b), "one!");
    // The pointer form answers a wrong type or a null holder with null, where the reference form
    // below throws.
    EXPECT_EQ(Any::cast<int>(&a), nullptr);
    EXPECT_EQ(Any::cast<std::string>(static_cast<Any*>(nullptr)), nullptr);
    EXPECT_THROW(any_cast<int>(a), std::bad_cast);
    try {
        any_cast<long>(a);
        FAIL();
    }
    catch (const tessel::util::ExceptionWithBacktrace<std::bad_cast>& e) {
        EXPECT_NE(std::string(e.what()).find("Exception backtrace:"), std::string::npos);
    }

    Any empty;
    EXPECT_FALSE(empty.has_value());
    EXPECT_EQ(empty.type(), typeid(void));
    EXPECT_THROW(any_cast<int>(empty), std::bad_cast);
    b = empty;
    EXPECT_FALSE(b.has_value());
    Any moved = std::move(a);
    EXPECT_EQ(any_cast<std::string>(moved), "one");
}

// Counts its live copies, so that a holder that leaks or ends a value twice
// shows; `Size` bytes of payload put it in the holder or on the heap.
template <size_t Size>
struct Counted {
    static inline int live = 0;
    std::array<char, Size> payload{};
    int id;
    explicit Counted(int i)
        : id(i)
    {
        ++live;
    }
    Counted(const Counted& other)
        : payload(other.payload)
        , id(other.id)
    {
        ++live;
    }
    Counted(Counted&& other) noexcept
        : payload(other.payload)
        , id(other.id)
    {
        // Marks the source, so that a holder still reading a value it has moved from shows -1; the
        // source counts as live until its own destructor runs.
        other.id = -1;
        ++live;
    }
    ~Counted()
    {
        --live;
    }
};

template <class Small, class Large>
void check_copies_moves_and_swaps()
{
    {
        Any small(Small(1));
        Any large(Large(2));
        EXPECT_EQ(Small::live, 1);
        EXPECT_EQ(Large::live, 1);

        Any small_copy = small;
        any_cast<Small>(small_copy).id = 10;
        EXPECT_EQ(any_cast<Small>(small).id, 1);
        EXPECT_EQ(Small::live, 2);

        Any moved = std::move(large);
        EXPECT_FALSE(large.has_value());
        EXPECT_EQ(any_cast<Large>(moved).id, 2);
        EXPECT_EQ(Large::live, 1);

        moved.swap(small);
        EXPECT_EQ(any_cast<Small>(moved).id, 1);
        EXPECT_EQ(any_cast<Large>(small).id, 2);
        small.swap(small);
        EXPECT_EQ(any_cast<Large>(small).id, 2);
        EXPECT_EQ(Small::live, 2);
        EXPECT_EQ(Large::live, 1);

        // Ends the Small with id 10 and copies the Large, so Small goes from 2 to 1 and Large from
        // 1 to 2.
        small_copy = small;
        EXPECT_EQ(Small::live, 1);
        EXPECT_EQ(Large::live, 2);
        // The Large that small_copy held ends and the Small in moved changes holder, so Large
        // drops to 1 and Small stays at 1.
        small_copy = std::move(moved);
        EXPECT_EQ(Small::live, 1);
        EXPECT_EQ(Large::live, 1);
        EXPECT_FALSE(moved.has_value());
        small_copy = small_copy;
        EXPECT_EQ(any_cast<Small>(small_copy).id, 1);
        moved = Any();
        EXPECT_FALSE(moved.has_value());
    }
    EXPECT_EQ(Small::live, 0);
    EXPECT_EQ(Large::live, 0);
}

TEST(Any, ValuesInPlaceAndOnTheHeapAreEachOwnedOnce)
{
    // Both kinds of value, each against the other, in both roles.
    check_copies_moves_and_swaps<Counted<4>, Counted<256>>();
    check_copies_moves_and_swaps<Counted<256>, Counted<4>>();
    // Even two types of one kind need different sizes: with equal sizes Small and Large would be
    // one type with one counter, and the first check for 1 would find 2.
    check_copies_moves_and_swaps<Counted<4>, Counted<8>>();
    check_copies_moves_and_swaps<Counted<256>, Counted<512>>();
}

// Values that are bytes only are copied and moved as bytes; beside them,
// values with functions of their own still end exactly once.
TEST(Any, PlainValuesGoAsBytesBesideOthers)
{
    struct Plain {
        long long a;
        double b;
    };
    using Other = Counted<4>;
    {
        Any plain(Plain{7, 1.5});
        Any other(Other(1));
        Any copy = plain;
        any_cast<Plain>(copy).a = 8;
        EXPECT_EQ(any_cast<Plain>(plain).a, 7);
        plain.swap(other);
        EXPECT_EQ(any_cast<Other>(plain).id, 1);
        EXPECT_EQ(any_cast<Plain>(other).b, 1.5);
        EXPECT_EQ(Other::live, 1);
        copy = plain;
        EXPECT_EQ(Other::live, 2);
        copy = std::move(other);
        EXPECT_EQ(Other::live, 1);
        EXPECT_FALSE(other.has_value());
        // The 8 written above went when copy took the value of plain; this 7 is the original,
        // which came through the swap and the move.
        EXPECT_EQ(any_cast<Plain>(copy).a, 7);
        Any moved(std::move(copy));
        EXPECT_FALSE(copy.has_value());
        EXPECT_EQ(any_cast<Plain>(moved).b, 1.5);
        moved = Any(2.5);
        EXPECT_EQ(any_cast<double>(moved), 2.5);
    }
    EXPECT_EQ(Other::live, 0);
}

} // namespace
