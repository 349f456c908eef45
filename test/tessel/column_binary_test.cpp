// The binary column of column_binary.*.
#include <tessel/column_binary.hpp>

#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/exceptions.hpp>

#include <tessel/alloc_slab.hpp>

#include "support/frozen_alloc.hpp"
#include "support/image_alloc.hpp"
#include "support/column_model.hpp"
#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::FrozenAlloc;
using tessel::test::RefHolder;
using tessel::test::TableDouble;
using tessel::test::write_slice_of;

namespace {

using Value = std::optional<std::string>;

BinaryData bin(const Value& v)
{
    return v ? BinaryData(v->data(), v->size()) : BinaryData();
}

Value value_of(BinaryData d)
{
    if (d.is_null())
        return std::nullopt;
    return std::string(d.data(), d.size());
}

// The whole value through get_at, piece by piece.
Value read_whole(const BinaryColumn& col, size_t row)
{
    size_t pos = 0;
    BinaryData piece = col.get_at(row, pos);
    if (piece.is_null())
        return std::nullopt;
    std::string out(piece.data(), piece.size());
    while (pos != 0) {
        piece = col.get_at(row, pos);
        out.append(piece.data(), piece.size());
    }
    return out;
}

std::vector<Value> values(const BinaryColumn& col)
{
    std::vector<Value> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(value_of(col.get(i)));
    return out;
}

// The kinds of a tree's leaves, left to right: 'S' a small-binary leaf
// (with its count of refs), 'B' a big-blob leaf; with the values each holds.
struct Leaf {
    char kind;
    size_t refs;
    size_t size;
};

void collect_leaves(const Allocator& alloc, ref_type ref, std::vector<Leaf>& out)
{
    const char* header = alloc.translate(ref);
    size_t n = Array::get_size_from_header(header);
    if (Array::get_is_inner_bptree_node_from_header(header)) {
        for (size_t i = 1; i + 1 < n; ++i)
            collect_leaves(alloc, ref_type(Array::get(header, i)), out);
        return;
    }
    if (Array::get_context_flag_from_header(header)) {
        out.push_back({'B', 0, n});
        return;
    }
    const char* offsets = alloc.translate(ref_type(Array::get(header, 0)));
    out.push_back({'S', n, Array::get_size_from_header(offsets)});
}

std::vector<Leaf> leaves(const BinaryColumn& col)
{
    std::vector<Leaf> out;
    collect_leaves(col.get_alloc(), col.get_ref(), out);
    return out;
}

std::string kinds(const BinaryColumn& col)
{
    std::string out;
    for (const Leaf& l : leaves(col))
        out += l.kind;
    return out;
}

// A binary column of its own in a table double.
struct Fixture {
    TableDouble table;
    BinaryColumn* col;
    explicit Fixture(bool nullable = true, size_t num_rows = 0, Allocator& alloc = Allocator::get_default())
        : table(alloc)
    {
        table.add_column(col_type_Binary, nullable ? col_attr_Nullable : 0,
                         BinaryColumn::create(alloc, num_rows, nullable));
        col = &table.set_accessor(0, std::make_unique<BinaryColumn>(alloc, table.get_column_ref(0), nullable, 0));
    }
};

// A parent slot whose next write can be made to fail.
struct FailingHolder : RefHolder {
    bool fail = false;
    void update_child_ref(size_t ndx, ref_type new_ref) override
    {
        if (fail)
            throw std::bad_alloc();
        RefHolder::update_child_ref(ndx, new_ref);
    }
};

} // namespace

TEST(BinaryColumn, LeafTurnsBigOnItsFirstLongValueAndStaysBig)
{
    Fixture f;
    BinaryColumn& col = *f.col;
    col.add(BinaryData("x", 1));
    col.add(bin(std::string(64, 'a')));
    EXPECT_EQ(kinds(col), "S");
    col.set(0, bin(std::string(65, 'b')));
    EXPECT_EQ(kinds(col), "B");
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref());
    EXPECT_EQ(values(col), (std::vector<Value>{std::string(65, 'b'), std::string(64, 'a')}));
    col.erase_rows(0, 1, 2, false);
    EXPECT_EQ(kinds(col), "B");

    // Below an inner root only the leaf that takes the value turns.
    Fixture g(false, 2500);
    EXPECT_EQ(kinds(*g.col), "SSS");
    g.col->set(1500, bin(std::string(100, 'c')));
    EXPECT_EQ(kinds(*g.col), "SBS");
    g.col->insert(2200, bin(std::string(65, 'd')));
    EXPECT_EQ(kinds(*g.col), "SBB");
    EXPECT_EQ(value_of(g.col->get(1500)), std::string(100, 'c'));
    EXPECT_EQ(value_of(g.col->get(2200)), std::string(65, 'd'));
    EXPECT_EQ(value_of(g.col->get(2201)), std::string());
    EXPECT_EQ(g.col->size(), 2501u);
}

TEST(BinaryColumn, NullAndEmptyStayApart)
{
    // Small and big leaves, under a leaf root and an inner one.
    for (size_t n : {size_t(3), size_t(1500)}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (big ? " big" : " small"));
            Fixture f(true, n);
            BinaryColumn& col = *f.col;
            if (big)
                col.set(n - 1, bin(std::string(80, 'z')));
            col.set(0, BinaryData("", 0));
            col.set(n - 1, BinaryData("", 0));
            EXPECT_FALSE(col.is_null(0));
            EXPECT_TRUE(col.get(0).size() == 0 && !col.get(0).is_null());
            EXPECT_TRUE(col.is_null(1));
            EXPECT_FALSE(col.is_null(n - 1));
            col.set_null(0);
            EXPECT_TRUE(col.is_null(0));
            EXPECT_EQ(col.compare_values(0, 1), 0);
            EXPECT_EQ(col.compare_values(0, n - 1), 1);
        }
    }
}

TEST(BinaryColumn, SetStringStoresTheZeroByte)
{
    Fixture f(false, 2);
    BinaryColumn& col = *f.col;
    col.set_string(0, "abc");
    EXPECT_EQ(value_of(col.get(0)), std::string("abc\0", 4));
    col.set_string(1, StringData(std::string(70, 's')));
    EXPECT_EQ(value_of(col.get(1)), std::string(70, 's') + '\0');
    try {
        col.set_string(0, StringData());
        ADD_FAILURE() << "stored null";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::null_into_non_nullable_column);
        EXPECT_STREQ(e.message(), "Attempted to insert null into non-nullable column");
    }
    EXPECT_EQ(value_of(col.get(0)), std::string("abc\0", 4));
    Fixture g(true, 1);
    g.col->set_string(0, StringData());
    EXPECT_TRUE(g.col->is_null(0));
}

TEST(BinaryColumn, TheZeroByteCountsTowardsTheSmallLeafLimit)
{
    // 64 bytes and a zero byte make a stored value of 65: too long for a
    // small leaf, through every write, under a leaf root and an inner one.
    const std::string s64(64, 'z');
    const BinaryData d64(s64.data(), s64.size());
    for (size_t rows : {size_t(2), size_t(1500)}) {
        SCOPED_TRACE(rows);
        Fixture f(true, rows);
        f.col->set(0, d64, true);
        EXPECT_EQ(kinds(*f.col).substr(0, 1), "B");
        Fixture g(true, rows);
        g.col->set_string(rows - 1, StringData(s64));
        EXPECT_EQ(kinds(*g.col).back(), 'B');
        EXPECT_EQ(value_of(g.col->get(rows - 1)), s64 + '\0');
        Fixture h(true, rows);
        h.col->insert(1, d64, true);
        EXPECT_EQ(kinds(*h.col).substr(0, 1), "B");
        h.col->add(d64, false); // without the zero byte it fits
        EXPECT_EQ(kinds(*h.col).back(), rows == 2 ? 'B' : 'S');
        EXPECT_EQ(value_of(h.col->get(1)), s64 + '\0');
        EXPECT_EQ(value_of(h.col->get(rows + 1)), s64);
    }
}

TEST(BinaryColumn, CreateAndInsertRowsFollowTheNullableFlag)
{
    Fixture nullable(true, 1200);
    EXPECT_TRUE(nullable.col->is_null(1199));
    nullable.col->insert_rows(3, 2, 1200, false); // null even so
    nullable.col->insert_rows(1202, 1, 1202, true);
    EXPECT_TRUE(nullable.col->is_null(3));
    EXPECT_TRUE(nullable.col->is_null(1202));
    EXPECT_EQ(nullable.col->size(), 1203u);
    for (const Leaf& l : leaves(*nullable.col))
        EXPECT_EQ(l.refs, 3u); // every small leaf the column makes can hold null

    Fixture plain(false, 2);
    plain.col->insert_rows(0, 1, 2, false);
    EXPECT_EQ(values(*plain.col), std::vector<Value>(3, std::string()));
    EXPECT_FALSE(plain.col->is_null(0));
    EXPECT_DEATH(plain.col->insert_rows(0, 1, 3, true), "Assertion failed: !insert_nulls \\|\\| m_nullable");
    EXPECT_DEATH(plain.col->insert_rows(4, 1, 3, false), "Assertion failed: row_ndx <= prior_num_rows");
}

TEST(BinaryColumn, NullReadsAsEmptyInAColumnThatIsNotNullable)
{
    // A direct caller may store null; the column reads it as empty whether
    // its root is a leaf or inner.
    for (size_t n : {size_t(3), size_t(1500)}) {
        Fixture f(false, n);
        f.col->set_null(1);
        BinaryData d = f.col->get(1);
        EXPECT_FALSE(d.is_null()) << n;
        EXPECT_EQ(d.size(), 0u);
        EXPECT_FALSE(f.col->is_null(1));
    }
}

TEST(BinaryColumn, CompareValuesOrdersSignedBytesAndPrefixesFirst)
{
    Fixture f;
    BinaryColumn& col = *f.col;
    //     0                 1                  2                   3                 4                 5       6
    for (Value v : {Value(), Value("\x80"), Value("\x01"), Value("ab"), Value("abc"), Value(""), Value("abc")})
        col.add(bin(v));
    struct Case {
        size_t a, b;
        int result;
    } cases[] = {{0, 1, 1}, {1, 0, -1}, {1, 2, 1}, {2, 1, -1}, {3, 4, 1}, {4, 3, -1},
                 {5, 2, 1}, {4, 6, 0}, {5, 5, 0}, {0, 5, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(col.compare_values(c.a, c.b), c.result) << c.a << " " << c.b;
}

TEST(BinaryColumn, ErasureAndClearLeaveTheirLeafKinds)
{
    // Rows erased one by one: the last leaf left keeps its kind.
    Fixture f(true, 1500);
    BinaryColumn& col = *f.col;
    col.set(0, bin(std::string(90, 'q')));
    EXPECT_EQ(kinds(col), "BS");
    for (size_t n = col.size(); n > 0; --n)
        col.erase_rows(n - 1, 1, n, false);
    EXPECT_EQ(kinds(col), "B");
    EXPECT_EQ(col.size(), 0u);
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref());
    col.add(BinaryData("k", 1));
    col.clear(1, false); // a leaf root keeps its kind
    EXPECT_EQ(kinds(col), "B");

    // Cleared from an inner root: one empty small leaf of three refs.
    Fixture g(true, 1500);
    g.col->set(1400, bin(std::string(90, 'q')));
    g.col->clear(1500, false);
    auto l = leaves(*g.col);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kind, 'S');
    EXPECT_EQ(l[0].refs, 3u);
    EXPECT_EQ(g.col->size(), 0u);
    EXPECT_EQ(g.table.columns().get_as_ref(0).unchecked(), g.col->get_ref());
    g.col->add(BinaryData());
    EXPECT_TRUE(g.col->is_null(0));
}

TEST(BinaryColumn, GetAtReadsSmallValuesWholeAndChunkedValuesByPiece)
{
    Fixture f(true, 0);
    BinaryColumn& col = *f.col;
    col.add(BinaryData("small", 5));
    size_t pos = 3;
    EXPECT_EQ(value_of(col.get_at(0, pos)), std::string("small"));
    EXPECT_EQ(pos, 0u);

    // One value longer than a chunk, moved and swapped between rows.
    const size_t chunk = ArrayBlob::max_binary_size;
    std::string big(chunk + 10, 'x');
    for (size_t i = 0; i < big.size(); i += 4093)
        big[i] = char(i / 4093);
    std::string other(chunk + 1, 'y');
    col.add(bin(big));
    EXPECT_EQ(kinds(col), "B");
    pos = 0;
    BinaryData piece = col.get_at(1, pos);
    EXPECT_EQ(piece.size(), chunk);
    EXPECT_EQ(pos, chunk);
    piece = col.get_at(1, pos);
    EXPECT_EQ(piece.size(), 10u);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(read_whole(col, 1), big);

    col.add(BinaryData("tail", 4));
    col.move_last_row_over(0, 3, false);
    col.add(bin(other));
    col.move_last_row_over(0, 3, false); // the chunked value moves
    EXPECT_EQ(col.size(), 2u);
    EXPECT_EQ(read_whole(col, 0), other);
    EXPECT_EQ(read_whole(col, 1), big);
    col.swap_rows(0, 1); // two chunked values
    EXPECT_EQ(read_whole(col, 0), big);
    EXPECT_EQ(read_whole(col, 1), other);
    col.set_null(0);
    col.swap_rows(1, 0);
    EXPECT_EQ(read_whole(col, 0), other);
    EXPECT_EQ(read_whole(col, 1), std::nullopt);
    EXPECT_DEATH(col.get_at(2, pos), "Assertion failed: ndx < size\\(\\)");
}

// get has no single run of bytes to show for a chunked value: it reads as
// null, marked, which a column that is not nullable reads as empty, as every
// null there. Under a leaf root and an inner one, nullable or not; the pieces
// still read whole.
TEST(BinaryColumn, GetReadsAChunkedValueAsNull)
{
    struct Shape {
        bool nullable;
        size_t rows;
    } shapes[] = {{true, 0}, {false, 0}, {true, 1100}, {false, 1100}};
    const std::string chunked(5000, 'c');
    const std::string long_value(100, 'p');
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << (s.nullable ? "nullable " : "not nullable ") << s.rows);
        // The heap keeps no mark: a file's allocator does.
        SlabAlloc file_alloc;
        file_alloc.attach_empty();
        Fixture f(s.nullable, s.rows, file_alloc);
        BinaryColumn& col = *f.col;
        {
            ArrayBlob::ChunkLimitScope scope(1000);
            col.add(bin(chunked));
            col.add(bin(long_value));
        }
        const size_t row = col.size() - 2;
        EXPECT_EQ(read_whole(col, row), chunked);
        // Only the histories store such values, and read them by piece: met
        // by get, the value is damage, and the read marks it.
        Allocator& alloc = col.get_alloc();
        ASSERT_FALSE(alloc.met_damage());
        BinaryData value = col.get(row);
        EXPECT_TRUE(alloc.met_damage());
        alloc.forget_damage();
        EXPECT_EQ(value.is_null(), s.nullable);
        EXPECT_EQ(value.size(), 0u);
        // A value of one piece in the same leaf still reads whole.
        EXPECT_EQ(value_of(col.get(row + 1)), long_value);
    }
}

TEST(BinaryColumn, SwapRowsChecksItsRows)
{
    Fixture f(true, 3);
    EXPECT_DEATH(f.col->swap_rows(4, 0), "Assertion failed: row_ndx_1 <= size\\(\\)");
    EXPECT_DEATH(f.col->swap_rows(1, 5), "Assertion failed: row_ndx_2 <= size\\(\\)");
    // A row equal to the size passes those checks but names no row.
    EXPECT_DEATH(f.col->swap_rows(3, 0), "Assertion failed: row_ndx_1 < size\\(\\)");
    EXPECT_DEATH(f.col->swap_rows(0, 3), "Assertion failed: row_ndx_2 < size\\(\\)");
}

TEST(BinaryColumn, LeafConversionPublishesAFilledLeaf)
{
    // At the root: the parent refuses the new leaf. The small leaf stays,
    // with its values, and nothing is left allocated.
    FrozenAlloc alloc;
    FailingHolder parent;
    parent.ref = BinaryColumn::create(alloc, 0, true);
    BinaryColumn col(alloc, parent.ref, true);
    col.set_parent(&parent, 0);
    std::vector<Value> model;
    for (int i = 0; i < 20; ++i) {
        Value v = i % 4 == 0 ? Value() : Value(std::string(size_t(i), char('a' + i)));
        col.add(bin(v));
        model.push_back(v);
    }
    ref_type small = col.get_ref();
    size_t live = alloc.alloc_count - alloc.frees;
    parent.fail = true;
    EXPECT_THROW(col.set(5, bin(std::string(70, 'L'))), std::bad_alloc);
    parent.fail = false;
    EXPECT_EQ(col.get_ref(), small);
    EXPECT_EQ(parent.ref, small);
    EXPECT_EQ(kinds(col), "S");
    EXPECT_EQ(values(col), model);
    EXPECT_EQ(alloc.alloc_count - alloc.frees, live);

    // Allocation failures at every step of a conversion, at the root and
    // below an inner root, leave the values as they were.
    for (size_t rows : {size_t(20), size_t(1100)}) {
        Fixture f(true, rows, alloc);
        BinaryColumn& c = *f.col;
        for (size_t i = 0; i < rows; i += 7)
            c.set(i, bin(std::string(i % 60, 'v')));
        std::vector<Value> before = values(c);
        for (size_t k = 1;; ++k) {
            size_t live_before = alloc.alloc_count - alloc.frees;
            std::string kinds_before = kinds(c);
            alloc.fail_after(k);
            try {
                c.set(rows - 3, bin(std::string(200, 'W')));
            }
            catch (const std::bad_alloc&) {
                alloc.fail_after(0);
                ASSERT_EQ(values(c), before) << rows << " " << k;
                ASSERT_EQ(f.table.columns().get_as_ref(0).unchecked(), c.get_ref());
                // A conversion that failed left nothing behind; one that
                // succeeded before the value's own blob failed is kept.
                if (kinds(c) == kinds_before) {
                    ASSERT_EQ(alloc.alloc_count - alloc.frees, live_before) << rows << " " << k;
                }
                continue;
            }
            alloc.fail_after(0);
            before[rows - 3] = std::string(200, 'W');
            EXPECT_EQ(values(c), before);
            EXPECT_EQ(kinds(c).back(), 'B');
            break;
        }
    }
}

TEST(BinaryColumn, AccessorFollowsNewRootsOfEveryKind)
{
    Fixture f(true, 3);
    Allocator& alloc = f.table.get_alloc();
    // Another version of the column, as a commit or an advance leaves it.
    auto other_version = [&](size_t rows, size_t big_row, const char* fill) {
        BinaryColumn other(alloc, BinaryColumn::create(alloc, rows, true), true);
        for (size_t i = 0; i < rows; ++i)
            other.set(i, i == big_row ? bin(std::string(70, fill[0])) : BinaryData(fill, 1));
        ref_type old = f.table.columns().get_as_ref(0).unchecked();
        f.table.columns().set(0, int64_t(other.get_ref()));
        Array::destroy_deep(old, alloc);
    };
    other_version(2, npos, "x");
    f.col->update_from_parent(0); // a small leaf root: its children too
    EXPECT_EQ(values(*f.col), (std::vector<Value>{"x", "x"}));
    struct Step {
        size_t rows, big_row;
        const char* fill;
        const char* kinds;
    } steps[] = {{3, 1, "b", "B"}, {1500, 1499, "i", "SB"}, {4, npos, "s", "S"}, {2, 0, "c", "B"}};
    for (const Step& s : steps) {
        other_version(s.rows, s.big_row, s.fill);
        f.table.refresh_accessor_tree();
        EXPECT_EQ(kinds(*f.col), s.kinds);
        ASSERT_EQ(f.col->size(), s.rows);
        EXPECT_EQ(value_of(f.col->get(0)), s.big_row == 0 ? std::string(70, s.fill[0]) : std::string(s.fill));
        f.col->add(BinaryData("n", 1)); // and the parent is still told of moves
        EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), f.col->get_ref());
    }
}

TEST(BinaryColumn, HasNoIndex)
{
    Fixture f(true, 1);
    EXPECT_FALSE(f.col->supports_search_index());
    EXPECT_EQ(f.col->create_search_index(), nullptr);
    StringIndex::StringConversionBuffer buffer;
    EXPECT_DEATH(f.col->get_index_data(0, buffer), "Index not implemented for BinaryColumn.");
}

namespace {

// Random row operations against a vector of optional byte strings, through
// the table's interface; values on both sides of the small-leaf limit,
// inner roots, and written slices read back.
void run_column_against_model(uint64_t seed, int steps)
{
    std::mt19937_64 rng(seed);
    bool nullable = rng() % 3 != 0;
    size_t initial = rng() % 2200;
    Fixture f(nullable, initial);
    BinaryColumn& col = *f.col;
    const Value fresh = nullable ? Value() : Value(std::string());
    std::vector<Value> model(initial, fresh);

    auto value = [&]() -> Value {
        if (nullable && rng() % 8 == 0)
            return std::nullopt;
        size_t n;
        switch (rng() % 6) {
            case 0: n = 0; break;
            case 1: n = 64 + rng() % 3; break; // at the limit and just past it
            case 2: n = 65 + rng() % 300; break;
            default: n = rng() % 64; break;
        }
        std::string s(n, '\0');
        for (char& c : s)
            c = char(rng());
        return s;
    };
    auto check = [&](int step) {
        ASSERT_EQ(col.size(), model.size()) << "step " << step;
        ASSERT_EQ(f.table.size(), model.size()) << "step " << step;
        ASSERT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref()) << "step " << step;
        for (size_t i = 0; i < model.size(); ++i) {
            Value expected = nullable || model[i] ? model[i] : Value(std::string());
            ASSERT_EQ(value_of(col.get(i)), expected) << "step " << step << " row " << i;
        }
        // Every value too long for a small leaf sits in a big one, and no
        // leaf below an inner root is empty.
        size_t row = 0;
        auto l = leaves(col);
        for (const Leaf& leaf : l) {
            ASSERT_TRUE(l.size() == 1 || leaf.size > 0) << "step " << step;
            for (size_t i = 0; i < leaf.size; ++i, ++row) {
                if (model[row] && model[row]->size() > BinaryColumn::small_value_max_size) {
                    ASSERT_EQ(leaf.kind, 'B') << "step " << step << " row " << row;
                }
            }
        }
        ASSERT_EQ(row, model.size());
    };

    for (int step = 0; step < steps; ++step) {
        size_t n = model.size();
        unsigned op = unsigned(rng() % 100);
        if (op < 20 || n == 0) {
            for (size_t k = 1 + rng() % 200; k > 0; --k) {
                Value v = value();
                col.add(bin(v));
                model.push_back(v);
            }
        }
        else if (op < 30) {
            size_t pos = rng() % (n + 1);
            size_t count = 1 + rng() % 30;
            col.insert_rows(pos, count, n, nullable && rng() % 2);
            model.insert(model.begin() + std::ptrdiff_t(pos), count, fresh);
        }
        else if (op < 38) {
            size_t pos = rng() % (n + 1);
            Value v = value();
            size_t count = 1 + rng() % 3;
            col.do_insert(pos == n ? npos : pos, bin(v), false, count);
            model.insert(model.begin() + std::ptrdiff_t(pos), count, v);
        }
        else if (op < 55) {
            for (int k = 0; k < 15; ++k) {
                size_t pos = rng() % n;
                Value v = value();
                if (v && rng() % 4 == 0) {
                    col.set_string(pos, StringData(v->data(), v->size()));
                    *v += '\0';
                }
                else {
                    col.set(pos, bin(v));
                }
                model[pos] = v;
            }
        }
        else if (op < 60 && nullable) {
            size_t pos = rng() % n;
            col.set_null(pos);
            model[pos] = std::nullopt;
        }
        else if (op < 72) {
            test::erase_random_rows(col, model, rng, 150);
        }
        else if (op < 84) {
            test::move_last_rows_over(col, model, rng, 10);
        }
        else if (op < 97) {
            for (int k = 0; k < 5; ++k)
                test::swap_random_rows(col, model, rng);
        }
        else {
            col.clear(n, false);
            model.clear();
        }
        check(step);
        if (::testing::Test::HasFatalFailure())
            return;

        if (step % 8 == 0) {
            size_t offset = model.empty() ? 0 : rng() % model.size();
            size_t size = rng() % (model.size() - offset + 1);
            auto [bytes, ref] = write_slice_of(col, offset, size);
            test::ImageAlloc image(bytes);
            BinaryColumn written(image, ref, nullable);
            ASSERT_EQ(written.size(), size) << "step " << step;
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(written.get(i), col.get(offset + i)) << "step " << step << " row " << i;
        }
    }
}

} // namespace

TEST(BinaryColumn, RandomRowOperationsMatchOptionalByteStrings)
{
    uint64_t seed = test::random_seed();
    for (uint64_t k = 0; k < 6; ++k)
        run_column_against_model(seed + k, 150);
}

TEST(BinaryColumn, AChunkedValueIsAValueToNullTestsAndOrdering)
{
    // get refuses a chunked value; is_null and compare_values must see the
    // stored bytes, under a leaf root and an inner one.
    const size_t chunk = ArrayBlob::max_binary_size;
    const std::string big(chunk + 10, 'm');
    const std::string bigger = big + 'a';
    std::string smaller = big;
    smaller[chunk + 5] = '\x80'; // orders first: bytes compare as signed
    struct Shape {
        bool nullable;
        size_t rows;
    } shapes[] = {{true, 0}, {true, 1100}, {false, 0}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << (s.nullable ? "nullable " : "not nullable ") << s.rows);
        Fixture f(s.nullable, s.rows);
        BinaryColumn& col = *f.col;
        size_t r = col.size();
        for (const Value& v : {Value(big), Value(bigger), Value(smaller), Value(big), Value(), Value("m")})
            col.add(bin(v));
        EXPECT_FALSE(col.is_null(r));
        EXPECT_EQ(col.is_null(r + 4), s.nullable);
        struct Case {
            size_t a, b;
            int result;
        } cases[] = {
            {0, 3, 0}, {0, 1, 1}, {1, 0, -1}, {2, 0, 1}, {0, 2, -1}, // bytes past the first chunk
            {5, 0, 1}, {0, 5, -1},                                   // a one-byte prefix first
            {4, 0, 1}, {0, 4, -1},                                   // null, or empty, first
        };
        for (const auto& c : cases)
            EXPECT_EQ(col.compare_values(r + c.a, r + c.b), c.result) << c.a << " " << c.b;
    }
}
