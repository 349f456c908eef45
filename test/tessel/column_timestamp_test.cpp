// The timestamp column of column_timestamp.*.
#include <tessel/column_timestamp.hpp>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/alloc_slab.hpp>

#include "support/bptree_check.hpp"
#include "support/image_alloc.hpp"
#include "support/index_check.hpp"
#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::TableDouble;

namespace {

// A timestamp column of its own in a table double.
struct Fixture {
    // Declared ahead of col because members initialise in order: col points into this table's
    // column and owns nothing, so it is valid only while the table lives.
    TableDouble table;
    TimestampColumn* col;
    // With num_rows above 0 the rows exist before the test adds its own. They hold the column's
    // default: null when nullable, otherwise the zero time.
    explicit Fixture(bool nullable = true, size_t num_rows = 0, bool indexed = false,
                     Allocator& alloc = Allocator::get_default())
        : table(alloc)
    {
        table.add_timestamp_column(nullable, num_rows, indexed);
        col = &table.get_column<TimestampColumn>(0);
    }
};

// Copies every row out through get, so the result stays a fixed model to compare with, whatever is
// done to the column later.
std::vector<Timestamp> values(const TimestampColumn& col)
{
    std::vector<Timestamp> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(col.get(i));
    return out;
}

} // namespace

TEST(TimestampColumn, CreationMakesTwoTreesOfEqualSize)
{
    for (bool nullable : {false, true}) {
        Allocator& alloc = Allocator::get_default();
        // 1500 rows are more than the 1000 a leaf holds, so both trees get an inner root and row
        // 1499 lies in the second leaf.
        ref_type ref = TimestampColumn::create(alloc, 1500, nullable);
        const char* top = alloc.translate(ref);
        ASSERT_EQ(Array::get_size_from_header(top), 2u);
        EXPECT_TRUE(Array::get_hasrefs_from_header(top));
        // Slot 0 of the top array refers to the seconds and slot 1 to the nanoseconds. The seconds
        // are a nullable integer tree even when the column is not nullable, so the same reader
        // serves both rounds.
        EXPECT_EQ(IntNullColumn::size_from_ref(ref_type(Array::get(top, 0)), alloc), 1500u);
        EXPECT_EQ(IntegerColumn::size_from_ref(ref_type(Array::get(top, 1)), alloc), 1500u);
        EXPECT_EQ(TimestampColumn::get_size_from_ref(ref, alloc), 1500u);
        EXPECT_EQ(ColumnBase::column_size_from_ref(col_type_Timestamp, ref, alloc, nullable), 1500u);
        TimestampColumn col(nullable, alloc, ref);
        EXPECT_EQ(col.size(), 1500u);
        EXPECT_EQ(col.get(1499), nullable ? Timestamp() : Timestamp(0, 0));
        EXPECT_EQ(col.is_null(0), nullable);
        EXPECT_EQ(col.is_nullable(), nullable);
        // New nanoseconds sit at width 0.
        auto [leaf, ndx] = col.get_nanoseconds().get_leaf(0);
        EXPECT_EQ(Array::get_width_from_header(leaf.get_addr()), 0u);
        // The tree was created straight on the allocator, outside a table, so the test has to free
        // it itself.
        col.destroy();
    }
}

TEST(TimestampColumn, SetNullStoresZeroNanoseconds)
{
    // The column stores null even when it is not nullable: refusing it is
    // the table's part.
    Fixture f(false, 3, true);
    TimestampColumn& col = *f.col;
    // Nanoseconds other than zero are stored first, so that the zero read back below shows that
    // writing null cleared them.
    col.set(1, Timestamp(7, 123));
    col.set(1, Timestamp());
    EXPECT_TRUE(col.is_null(1));
    EXPECT_EQ(col.get_nanoseconds().get(1), 0);
    col.set(2, Timestamp(-3, -4));
    col.set_null(2);
    EXPECT_EQ(col.get_nanoseconds().get(2), 0);
    // Rows 1 and 2 are both null by now and row 0 still holds the zero time. Column and index must
    // both pass over row 0 and give the first null, row 1.
    EXPECT_EQ(col.find_first(Timestamp()), 1u);
    EXPECT_EQ(col.get_search_index()->find_first(Timestamp()), 1u);
    EXPECT_EQ(test::check_index(*col.get_search_index(), col).error, "");
}

TEST(TimestampColumn, IndexKeyIsTwelveBytesOrNull)
{
    Fixture f;
    TimestampColumn& col = *f.col;
    col.add(Timestamp(1, 2));
    col.add(Timestamp());
    col.add(Timestamp(-1, -2));
    StringIndex::StringConversionBuffer buffer;
    // The key is the 8 bytes of the seconds and then the 4 of the nanoseconds, lowest byte first:
    // (1, 2) gives 01 and seven zeros, then 02 and three zeros. The explicit length 12 is needed
    // because the literal holds zero bytes.
    EXPECT_EQ(std::string(col.get_index_data(0, buffer)), std::string("\1\0\0\0\0\0\0\0\2\0\0\0", 12));
    EXPECT_TRUE(col.get_index_data(1, buffer).is_null());
    // Negative halves are in two's complement: -1 second is eight ff bytes, -2 nanoseconds is fe
    // ff ff ff.
    EXPECT_EQ(std::string(col.get_index_data(2, buffer)), std::string(8, '\xff') + std::string("\xfe\xff\xff\xff"));
    // The index is added once the rows exist, so it has to be built from their stored values.
    f.table.add_search_index(0);
    EXPECT_EQ(col.get_search_index()->find_first(Timestamp(-1, -2)), 2u);
    EXPECT_EQ(test::check_index(*col.get_search_index(), col).error, "");
}

TEST(TimestampColumn, CompareValuesOrdersNullFirstThenByTime)
{
    Fixture f;
    TimestampColumn& col = *f.col;
    for (Timestamp t : {Timestamp(), Timestamp(0, 0), Timestamp(5, 0), Timestamp(5, 1), Timestamp(-1, -500),
                        Timestamp(-1, 0), Timestamp()})
        col.add(t);
    // The sign is the reverse of strcmp's: 1 means row a sorts before row b, -1 after it, 0 that
    // they are equal. Row 4 (-1 s, -500 ns) is earlier than row 5 (-1 s, 0 ns), so the pair 4, 5
    // gives 1.
    struct Case {
        size_t a, b;
        int expected;
    } cases[] = {
        {0, 1, 1}, {1, 0, -1}, {0, 6, 0}, {2, 3, 1}, {3, 2, -1}, {4, 5, 1}, {5, 4, -1}, {4, 1, 1}, {2, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(col.compare_values(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(TimestampColumn, ExtremesKeepTheFirstRowAmongTies)
{
    Fixture f;
    TimestampColumn& col = *f.col;
    // Starts as a valid row number, so the npos expected below has to be written by the call.
    size_t ndx = 0;
    EXPECT_TRUE(col.maximum(&ndx).is_null());
    EXPECT_EQ(ndx, npos);
    col.add(Timestamp());
    col.add(Timestamp());
    // A column of nulls alone answers as an empty one does: a null value and no row.
    EXPECT_TRUE(col.minimum(&ndx).is_null());
    EXPECT_EQ(ndx, npos);
    col.set(1, Timestamp(1, 0));
    col.add(Timestamp(1, 0));
    EXPECT_EQ(col.maximum(&ndx), Timestamp(1, 0));
    EXPECT_EQ(ndx, 1u);
    // Rows 3 and 4 tie for the minimum, and row 5 then beats the maximum of rows 1 and 2 by one
    // nanosecond.
    col.add(Timestamp(-2, -1));
    col.add(Timestamp(-2, -1));
    col.add(Timestamp(1, 1));
    EXPECT_EQ(col.minimum(&ndx), Timestamp(-2, -1));
    EXPECT_EQ(ndx, 3u);
    EXPECT_EQ(col.maximum(&ndx), Timestamp(1, 1));
    EXPECT_EQ(ndx, 5u);
    EXPECT_EQ(col.maximum(), Timestamp(1, 1));
}

TEST(TimestampColumn, FindFirstTellsNullFromZero)
{
    Fixture f;
    TimestampColumn& col = *f.col;
    col.add(Timestamp());
    col.add(Timestamp(0, 1));
    col.add(Timestamp(0, 0));
    col.add(Timestamp());
    EXPECT_EQ(col.find_first(Timestamp()), 0u);
    EXPECT_EQ(col.find_first(Timestamp(0, 0)), 2u);
    // Rows 1 and 2 share these seconds, so a match on the seconds alone would wrongly give row 1.
    EXPECT_EQ(col.find_first(Timestamp(0, 2)), npos);
    // Equal seconds, other nanoseconds, across leaves.
    for (int i = 0; i < 2000; ++i)
        col.add(Timestamp(9, i % 3));
    // The loop filled rows 4 to 2003, so this is row 2004, and the search must reject 2000 rows of
    // equal seconds to reach it. Nanoseconds of 2 first occur at i = 2, which is row 6.
    col.add(Timestamp(9, 5));
    EXPECT_EQ(col.find_first(Timestamp(9, 5)), 2004u);
    EXPECT_EQ(col.find_first(Timestamp(9, 2)), 6u);
}

TEST(TimestampColumn, LeafGettersForQueryScans)
{
    Fixture f;
    TimestampColumn& col = *f.col;
    // 2500 rows make three leaves. Of the rows read below, 0 and 1250 are null and 2499 holds a
    // time, so both branches of the check run.
    for (int64_t i = 0; i < 2500; ++i)
        col.add(i % 10 == 0 ? Timestamp() : Timestamp(i, int32_t(i * 3)));
    // A leaf root hands itself out; an inner root the caller's accessor.
    Fixture small;
    small.col->add(Timestamp(4, 5));
    for (TimestampColumn* c : {small.col, &col}) {
        Allocator& alloc = c->get_alloc();
        ArrayIntNull seconds_fallback(alloc);
        ArrayInteger nanoseconds_fallback(alloc);
        const ArrayIntNull* seconds_leaf = nullptr;
        const ArrayInteger* nanoseconds_leaf = nullptr;
        // Each info pairs the address of the pointer the getter sets with the accessor it may
        // attach, so both must outlive the calls.
        TimestampColumn::LeafInfo<ArrayIntNull> seconds_info{&seconds_leaf, &seconds_fallback};
        TimestampColumn::LeafInfo<ArrayInteger> nanoseconds_info{&nanoseconds_leaf, &nanoseconds_fallback};
        for (size_t row : {size_t(0), c->size() - 1, c->size() / 2}) {
            size_t ndx_s = 0;
            size_t ndx_n = 0;
            // The getter sets ndx_s to the row's place within its leaf: row 2499 is element 499 of
            // the leaf that starts at 2000.
            c->get_seconds_leaf(row, ndx_s, seconds_info);
            c->get_nanoseconds_leaf(row, ndx_n, nanoseconds_info);
            bool leaf_root = c->get_seconds().root_is_leaf();
            EXPECT_EQ(seconds_leaf == &seconds_fallback, !leaf_root);
            Timestamp t = c->get(row);
            if (t.is_null()) {
                EXPECT_TRUE(seconds_leaf->is_null(ndx_s));
            }
            else {
                EXPECT_EQ(*seconds_leaf->get(ndx_s), t.get_seconds());
                EXPECT_EQ(nanoseconds_leaf->get(ndx_n), t.get_nanoseconds());
            }
        }
    }
}

TEST(TimestampColumn, WrittenSlicesReadBack)
{
    uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    // The sizes give an empty column, a single leaf, and three leaves under an inner root.
    for (size_t rows : {size_t(0), size_t(7), size_t(2600)}) {
        Fixture f(true);
        TimestampColumn& col = *f.col;
        // Taking 300 from both halves keeps their signs alike, as a timestamp requires: row 1 is
        // (-299, -299), row 301 is (1, 1).
        for (size_t i = 0; i < rows; ++i)
            col.add(i % 4 == 0 ? Timestamp() : Timestamp(int64_t(i) - 300, int32_t(i) - 300));
        std::vector<Timestamp> model = values(col);
        std::vector<std::pair<size_t, size_t>> slices = {{0, rows}};
        // The check on rows also keeps the remainder by zero below from being computed.
        for (int k = 0; k < 6 && rows != 0; ++k) {
            size_t offset = rng() % rows;
            // The size runs from 0 up to and including all the rows after offset, so empty slices
            // and slices to the end both occur.
            slices.emplace_back(offset, rng() % (rows - offset + 1));
        }
        for (auto [offset, size] : slices) {
            auto [bytes, ref] = test::write_slice_of(col, offset, size);
            // Even an empty slice is written as a column of its own with a real ref.
            ASSERT_NE(ref, 0u);
            test::ImageAlloc image(bytes);
            const char* top = image.translate(ref);
            ASSERT_EQ(Array::get_size_from_header(top), 2u);
            EXPECT_TRUE(Array::get_hasrefs_from_header(top));
            EXPECT_EQ(TimestampColumn::get_size_from_ref(ref, image), size);
            TimestampColumn copy(true, image, ref);
            ASSERT_EQ(copy.size(), size);
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(copy.get(i), model[offset + i]) << offset << " " << size << " " << i;
        }
    }
}

TEST(TimestampColumn, DamagedHalvesAreAnInvalidDatabase)
{
    Fixture f;
    TimestampColumn& col = *f.col;
    col.add(Timestamp(5, 6));
    col.add(Timestamp(5, 7));
    // Only a damaged file holds halves of different signs or nanoseconds of
    // a whole second.
    col.get_nanoseconds().set(0, -6);
    col.get_nanoseconds().set(1, 1000000000);
    for (size_t row : {0, 1}) {
        // The exception is caught by hand, since its message must also name the row that was read.
        try {
            col.get(row);
            FAIL() << "no throw";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_NE(std::string(e.what()).find("Timestamp column holds an invalid value in row " +
                                                 std::to_string(row)),
                      std::string::npos);
        }
    }
    // Refused where it is met: the heap the table lives on keeps no mark.
    EXPECT_FALSE(col.get_alloc().met_damage());
    // A caller's bad value stays a failed check.
    EXPECT_DEATH(col.set(0, Timestamp(1, -1)), "Assertion failed: both_non_negative \\|\\| both_non_positive");
}

// A column without null holds no null marker but in a damaged file: every
// read hands out a time its callers can use (the zero time), marked.
TEST(TimestampColumn, ANullInAColumnWithoutNullReadsAsTheZeroTimeAndMarks)
{
    // The heap keeps no mark: a file's allocator does.
    SlabAlloc file_alloc;
    // Attached before the fixture builds its table on it, and declared first so that it is
    // destroyed after the table.
    file_alloc.attach_empty();
    Fixture f(false, 0, false, file_alloc);
    TimestampColumn& col = *f.col;
    col.add(Timestamp(5, 6));
    col.add(Timestamp(7, 8));
    // Set in the seconds' tree alone, so row 1 keeps its 8 nanoseconds. The reads below must still
    // give 0 for both halves.
    col.get_seconds().set_null(1);
    Allocator& alloc = col.get_alloc();
    EXPECT_EQ(col.get(0), Timestamp(5, 6));
    EXPECT_FALSE(alloc.met_damage());
    // Although its name allows for null, get_or_null must also give the zero time here.
    std::function<Timestamp()> reads[] = {[&] { return col.get(1); }, [&] { return col.get_or_null(1); }};
    for (const auto& read : reads) {
        Timestamp t = read();
        ASSERT_FALSE(t.is_null());
        EXPECT_EQ(t.get_seconds(), 0);
        EXPECT_EQ(t.get_nanoseconds(), 0);
        EXPECT_TRUE(alloc.met_damage());
        // Cleared after each read, so that the next one has to set the mark itself.
        alloc.forget_damage();
    }
}
