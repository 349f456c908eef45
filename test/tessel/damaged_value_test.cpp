// Damaged values: strings, binaries, timestamps, mixed cells and enumerated
// strings whose bytes, blobs or leaves are of another kind than their column
// reads; each read refuses, or reads a stand-in and marks its transaction.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_type.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/image_check.hpp>
#include <tessel/index_string.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/query_counts.hpp>
#include <tessel/query_links.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include "support/accessor_support.hpp"
#include "support/child_processes.hpp"
#include "support/damaged_files.hpp"
#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/mixed_cells.hpp"
#include "support/random_seed.hpp"
#include "support/raw_image.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::test;

// Values read as another kind than theirs, kept as files: each reads as
// the base does, or marks, or is refused, value by value, and a column
// without nulls reads none.
TEST(DamagedFile, KeptCasesOfValuesReadAsAnotherKindAreMarkedOrRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    // The header of the first link list of the link-list column that holds
    // entries.
    auto first_link_list = [](RawImage& img) -> char* {
        uint64_t leaf = img.slot(img.columns(every), slot_of(13));
        for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
            if (uint64_t list = img.slot(leaf, k))
                return img.header(list);
        }
        return nullptr;
    };
    expect_every_way_refuses_or_reads(base, {
        {"a timestamp without nulls whose nanoseconds disagree with its seconds",
         [&](RawImage& img) {
             // The read refused; the read on got null, whose seconds ended
             // the process.
             uint64_t top = img.slot(img.columns(every), slot_of(14));
             uint64_t seconds_leaf = img.slot(top, 0), nanoseconds_leaf = img.slot(top, 1);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(nanoseconds_leaf)));
             // The fixture's row 1 holds a time before 1970 (its stored
             // seconds are negative), so nanoseconds of 5 disagree in sign.
             const bool row_1_before_1970 = Array::get(img.header(seconds_leaf), 1) < 0;
             ASSERT_TRUE(row_1_before_1970);
             img.set(nanoseconds_leaf, 0, 5);
         }},
        {"a link list's node with its inner-node bit set",
         [&](RawImage& img) {
             // Its size read past the node.
             char* list = first_link_list(img);
             ASSERT_NE(list, nullptr) << "no link list with entries";
             list[4] |= char(0x80);
         }},
        {"a link list's emptied node with its inner-node bit and refs bit set",
         [&](RawImage& img) {
             // Its size read the element before its first.
             char* list = first_link_list(img);
             ASSERT_NE(list, nullptr) << "no link list with entries";
             Array::set_header_size(0, list);
             list[4] |= char(0xC0);
         }},
        {"a link list's node with its inner-node bit and refs bit set",
         [&](RawImage& img) {
             char* list = first_link_list(img);
             ASSERT_NE(list, nullptr) << "no link list with entries";
             list[4] |= char(0xC0);
         }},
        {"two string columns on one node",
         [&](RawImage& img) {
             img.set(img.columns(every), slot_of(4), img.slot(img.columns(every), slot_of(3)));
         }},
    });
}

namespace {

// The base written to path with the first big value of "every" naming the
// place `past` bytes past the file's committed part, where the first node
// a write transaction makes lies; gives the committed part's size and
// leaves the file's bytes in `written`.
uint64_t write_big_value_past_file(const std::string& base, uint64_t past, const std::string& path,
                                   std::string& written)
{
    RawImage img{base};
    uint64_t leaf = img.slot(img.columns(every), slot_of(5));
    EXPECT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
    uint64_t baseline;
    {
        test::NoHistory repl(path);
        write_file(path, img.bytes);
        SharedGroup sg(repl, SessionOptions(Durability::NoSync));
        baseline = sg.begin_write().get_alloc().get_baseline();
        sg.rollback();
    }
    img.set(leaf, 0, baseline + past);
    write_file(path, img.bytes);
    written = img.bytes;
    return baseline;
}

} // namespace

// A big value's ref just past the file's committed part names no node of
// the file: in a write transaction whose change put another table's leaf
// there it read that leaf's bytes, unmarked, and the commit went through.
// It reads as null, marked, and the commit is refused.
TEST(DamagedFile, ABigValuesRefPastTheCommittedPartNeverReadsTheTransactionsOwnNodes)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    const std::string other(50, 'o');
    size_t met = 0;
    // Where the first node this transaction allocates starts: a little
    // past the committed part.
    for (uint64_t past = 0; past <= 64; past += 8) {
        SCOPED_TRACE(past);
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        std::string written;
        uint64_t baseline = write_big_value_past_file(base, past, path, written);
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::NoSync));
        Group& group = sg.begin_write();
        ASSERT_EQ(group.get_alloc().get_baseline(), baseline);
        // Another table's leaf, copied into this transaction's memory.
        group.get_table("extra")->set_string(0, 0, other);
        BinaryData got;
        try {
            got = group.get_table("every")->get_binary(5, 0);
        }
        catch (const InvalidDatabase&) {
            ++met;
            continue;
        }
        EXPECT_EQ(std::string(got.data(), got.size()).find('o'), std::string::npos);
        EXPECT_TRUE(got.size() == 0);
        EXPECT_TRUE(group.met_damage());
        met += group.met_damage();
        std::string before = read_file_bytes(path);
        EXPECT_THROW(sg.commit(), InvalidDatabase);
        EXPECT_EQ(read_file_bytes(path), before);
    }
    EXPECT_EQ(met, 9u);
}

// The same ref in a leaf a write changes or frees before it reads the
// value. A copy of the leaf is a node of the transaction, whose children
// may lie past the file, so the copy is where the file's ref is held to
// the file: a change of another row copied it and the commit was accepted
// with the ref naming the other table's leaf. A free of the leaf (its
// column removed) followed the ref and gave back that leaf, which the next
// nodes of the write took. Each is refused, the file unchanged.
TEST(DamagedFile, ALeafChangedOrFreedInTheWriteFollowsNoRefPastTheCommittedPart)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    const std::string other(50, 'o');
    struct Case {
        const char* what;
        std::function<void(Group&)> change;
    } cases[] = {
        {"another value of the leaf set",
         [](Group& g) { g.get_table("every")->set_binary(5, 1, BinaryData("x", 1)); }},
        {"the leaf's column removed, then new nodes made",
         [](Group& g) {
             g.get_table("every")->remove_column(5);
             TableRef extra = g.get_table("extra");
             for (size_t i = 0; i < 20; ++i)
                 extra->set_string(0, extra->add_empty_row(), std::string(i + 1, 'n'));
         }},
    };
    for (const Case& c : cases) {
        for (uint64_t past = 0; past <= 64; past += 8) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(past) + " bytes past");
            test::TempDir case_dir;
            std::string path = case_dir.path("case");
            std::string before;
            write_big_value_past_file(base, past, path, before);
            test::NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::NoSync));
            Group& group = sg.begin_write();
            // Another table's leaf, copied into this transaction's memory.
            TableRef extra = group.get_table("extra");
            extra->set_string(0, 0, other);
            try {
                c.change(group);
            }
            catch (const InvalidDatabase&) {
            }
            if (!group.met_damage()) {
                EXPECT_EQ(extra->get_string(0, 0), other);
            }
            EXPECT_THROW(sg.commit(), InvalidDatabase);
            EXPECT_TRUE(read_file_bytes(path) == before);
        }
    }
}

// A row of a timestamp column that is not nullable whose seconds hold the
// null marker: no read hands it out as null, and a query over it refuses
// or marks, whether the row is in a leaf root or below an inner one.
TEST(DamagedFile, ANonNullableTimestampHoldingTheNullMarkerIsNeverReadAsNull)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_file(dir.path());
    struct Read {
        const char* what;
        // True when it read what the file was written with.
        std::function<bool(Table&)> run;
    } reads[] = {
        {"the row's value", [](Table& t) { return t.get_timestamp(4, 1500) == Timestamp(1500, 0); }},
        {"count of a later timestamp", [](Table& t) { return Query(t).greater(4, Timestamp(1, 0)).count() == 2998; }},
        {"count of an earlier timestamp", [](Table& t) { return Query(t).less(4, Timestamp(2000, 0)).count() == 2000; }},
        {"count of an equal timestamp", [](Table& t) { return Query(t).equal(4, Timestamp(1500, 0)).count() == 1; }},
        {"count of null", [](Table& t) { return Query(t).equal(4, Timestamp()).count() == 0; }},
        {"count of not null", [](Table& t) { return Query(t).not_equal(4, Timestamp()).count() == 3000; }},
        {"find_all of a later timestamp",
         [](Table& t) { return Query(t).greater_equal(4, Timestamp(1500, 0)).find_all().size() == 1500; }},
        {"minimum_timestamp", [](Table& t) { return t.minimum_timestamp(4) == Timestamp(0, 0); }},
        {"maximum_timestamp", [](Table& t) { return t.maximum_timestamp(4) == Timestamp(2999, 0); }},
        {"a sort", [](Table& t) {
             ViewDescriptorChain sorted;
             sorted.append_sort(SortDescriptor(t, {{4}}, {true}));
             TableView v = Query(t).find_all(sorted);
             return v.size() == 3000 && v.get_source_ndx(1500) == 1500;
         }},
    };
    RawImage img{base};
    uint64_t seconds = child_of_column(img, 4, 2);
    ASSERT_EQ(img.slot(seconds, 501), 1500u);
    img.set(seconds, 501, img.slot(seconds, 0));
    for (const Read& read : reads) {
        SCOPED_TRACE(read.what);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        Table& t = *group.get_table(0);
        bool refused = false, right = false;
        try {
            right = read.run(t);
        }
        catch (const InvalidDatabase&) {
            refused = true;
        }
        EXPECT_TRUE(refused || group.get_alloc().met_damage() || right);
        if (!refused) {
            EXPECT_FALSE(t.get_timestamp(4, 1500).is_null());
        }
    }
}

// A string of a leaf of big strings whose blob lost its terminating zero:
// the condition that reads the leaf itself took its length as one less
// than none, and searched on past the file.
TEST(DamagedFile, AStringBlobWithoutItsZeroByteReadsAsNullMarkedUnderEveryCondition)
{
    test::TempDir dir;
    std::string path = util::File::resolve("big", dir.path());
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_String, "s", true);
        t->add_empty_row(3);
        for (size_t r = 0; r < 3; ++r)
            t->set_string(0, r, std::string(100, char('a' + r)));
        group.write_to_path(path);
    }
    RawImage img{read_file_bytes(path)};
    uint64_t leaf = img.slot(img.columns(0), 0);
    ASSERT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
    Array::set_header_size(0, img.header(img.slot(leaf, 1)));
    Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
    Table& t = *group.get_table(0);
    const std::string c(100, 'c');
    struct Condition {
        const char* what;
        std::function<size_t()> count;
        size_t undamaged_rows; // of the two values it reads right
    } conditions[] = {
        {"contains", [&] { return Query(t).contains(0, "b").count(); }, 0},
        {"contains, any case", [&] { return Query(t).contains(0, "B", false).count(); }, 0},
        {"begins with", [&] { return Query(t).begins_with(0, "c").count(); }, 1},
        {"ends with", [&] { return Query(t).ends_with(0, "a").count(); }, 1},
        {"not equal", [&] { return Query(t).not_equal(0, c).count(); }, 1},
        {"like", [&] { return Query(t).like(0, "*b*").count(); }, 0},
    };
    for (const Condition& cond : conditions) {
        SCOPED_TRACE(cond.what);
        t.get_alloc().forget_damage();
        try {
            // The damaged row reads as null, which no condition but the
            // inequality matches.
            size_t n = cond.count();
            EXPECT_TRUE(n == cond.undamaged_rows || n == cond.undamaged_rows + 1) << n;
            EXPECT_TRUE(t.get_alloc().met_damage());
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// A long value of a column that holds no nulls whose blob is damaged, or
// whose ref is the null one: the read hands out an empty string, never a
// null, and marks; in a root leaf and in a leaf below an inner node.
TEST(DamagedFile, ADamagedLongValueOfAColumnWithoutNullsReadsEmptyNotNull)
{
    test::TempDir dir;
    for (size_t rows : {3, 1200}) {
        std::string path = util::File::resolve("long-" + std::to_string(rows), dir.path());
        {
            Group group;
            TableRef t = group.add_table("t");
            t->add_column(type_String, "s");
            t->add_empty_row(rows);
            for (size_t r = 0; r < rows; ++r)
                t->set_string(0, r, std::string(100, char('a' + r % 26)));
            group.write_to_path(path);
        }
        const std::string base = read_file_bytes(path);
        struct Damage {
            const char* what;
            std::function<void(RawImage&, uint64_t leaf)> apply;
        } damages[] = {
            {"the null ref", [](RawImage& img, uint64_t leaf) { img.set(leaf, 1, 0); }},
            {"no zero byte", [](RawImage& img, uint64_t leaf) { Array::set_header_size(0, img.header(img.slot(leaf, 1))); }},
            {"flagged as stored in chunks",
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 1), context_bit, context_bit); }},
            {"past the committed part", [](RawImage& img, uint64_t leaf) { img.set(leaf, 1, past_committed(img)); }},
        };
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(rows) + " rows");
            RawImage img{base};
            uint64_t leaf = img.slot(img.columns(0), 0);
            if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                leaf = img.slot(leaf, 1);
            ASSERT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
            d.apply(img, leaf);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            StringData s = group.get_table(0)->get_string(0, 1);
            EXPECT_FALSE(s.is_null());
            EXPECT_EQ(s.size(), 0u);
            EXPECT_TRUE(group.met_damage());
        }
    }
}

namespace {

// A table "t" of `rows` rows whose only column is an enumeration of five
// strings, as files from elsewhere hold it (this system writes none), the
// last row null in the nullable one. Its keys take four bits a row, and the
// list holds six: the empty rows' value was the first.
std::string make_enumeration_file(const std::string& dir, bool nullable, size_t rows = 30)
{
    const char* colors[] = {"red", "green", "blue", "cyan", "black"};
    std::string path =
        util::File::resolve(std::string(nullable ? "enum-nullable-" : "enum-") + std::to_string(rows), dir);
    std::string bytes;
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_String, "s", nullable);
        Allocator& alloc = t->get_alloc();
        Array top(alloc);
        top.init_from_ref(t->get_top_ref());
        Array spec(alloc);
        spec.set_parent(&top, 0);
        spec.init_from_parent();
        Array types(alloc);
        types.set_parent(&spec, 0);
        types.init_from_parent();
        types.set(0, col_type_StringEnum);
        Array keys(alloc);
        keys.create(Array::type_HasRefs);
        keys.add(int64_t(StringColumn::create(alloc)));
        spec.add(0);
        spec.add(int64_t(keys.get_ref()));
        Array columns(alloc);
        columns.set_parent(&top, 1);
        columns.init_from_parent();
        Array::destroy_deep(columns.get_as_ref(0).unchecked(), alloc);
        columns.set(0, int64_t(IntegerColumn::create(alloc)));
        group.write_to_path(path);
        bytes = read_file_bytes(path);
    }
    Group group(BinaryData(bytes.data(), bytes.size()), false);
    TableRef t = group.get_table(0);
    EXPECT_EQ(t->get_real_column_type(0), col_type_StringEnum);
    t->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r)
        t->set_string(0, r, nullable && r == rows - 1 ? StringData() : StringData(colors[r % 5]));
    util::File::try_remove(path);
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

// A row's key past the enumeration's list of strings: its read hands out a
// string of its type, marked; every condition, count and sort refuses.
TEST(DamagedFile, AnEnumeratedStringsKeyPastItsListReadsValidMarkedAndQueriesRefuse)
{
    test::TempDir dir;
    for (bool nullable : {false, true}) {
        SCOPED_TRACE(nullable ? "nullable" : "not nullable");
        RawImage img{make_enumeration_file(dir.path(), nullable)};
        uint64_t keys = img.slot(img.columns(0), 0);
        ASSERT_EQ(Array::get_width_from_header(img.header(keys)), 4u);
        // The first key is the empty rows' value.
        ASSERT_EQ(img.slot(keys, 7), 3u);
        set_element(img.bytes, keys, 7, 15);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        auto t = [](Group& g) { return g.get_table(0); };
        expect_refused_or_marked(group, {
            {"the row's value", false,
             [=](Group& g) {
                 StringData s = t(g)->get_string(0, 7);
                 return nullable || !s.is_null();
             }},
            {"count of an equal string", true, [=](Group& g) { return Query(*t(g)).equal(0, "blue").count() == 6; }},
            {"count of another string", true, [=](Group& g) { return Query(*t(g)).not_equal(0, "blue").count() == 24; }},
            {"count of a string it contains", true, [=](Group& g) { return Query(*t(g)).contains(0, "l").count() == 18; }},
            {"find_all of an equal string", true, [=](Group& g) { return Query(*t(g)).equal(0, "blue").find_all().size() == 6; }},
            {"a sort", true,
             [=](Group& g) {
                 ViewDescriptorChain sorted;
                 sorted.append_sort(SortDescriptor(*t(g), {{0}}, {true}));
                 return Query(*t(g)).find_all(sorted).size() == 30;
             }},
        });
    }
}

// A row's key past the enumeration's list of strings met by the column's
// own searches, which the table's find_first and a query through links use:
// each refuses, in a root leaf and in a leaf below an inner node, where
// they passed over the row as holding no string of the list.
TEST(DamagedFile, AnEnumeratedStringsKeyPastItsListRefusesTheColumnsSearches)
{
    test::TempDir dir;
    for (size_t rows : {30, 1200}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        RawImage img{make_enumeration_file(dir.path(), false, rows)};
        uint64_t keys = img.slot(img.columns(0), 0);
        if (Array::get_is_inner_bptree_node_from_header(img.header(keys)))
            keys = img.slot(keys, 1);
        ASSERT_EQ(Array::get_width_from_header(img.header(keys)), 4u);
        // Row 2 holds the first "blue", the list's fourth string.
        ASSERT_EQ(img.slot(keys, 2), 3u);
        set_element(img.bytes, keys, 2, 15);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        auto column = [](Group& g) -> const StringEnumColumn& {
            return static_cast<const StringEnumColumn&>(g.get_table(0)->get_column_base(0));
        };
        auto found = [](Group& g, StringData value) {
            Allocator& alloc = Allocator::get_default();
            IntegerColumn result(alloc, IntegerColumn::create(alloc));
            try {
                static_cast<const StringEnumColumn&>(g.get_table(0)->get_column_base(0)).find_all(result, value);
            }
            catch (...) {
                result.destroy();
                throw;
            }
            size_t n = result.size();
            result.destroy();
            return n;
        };
        expect_refused_or_marked(group, {
            {"the table's find_first of the row's string", true,
             [](Group& g) { return g.get_table(0)->find_first_string(0, "blue") == 2; }},
            {"the column's find_first from the row on", true,
             [=](Group& g) { return column(g).find_first("blue", 1, rows) == 2; }},
            {"the column's find_all", true, [=](Group& g) { return found(g, "blue") == rows / 5; }},
        });
    }
}

// The enumeration's list of strings of another kind than a tree of strings:
// refused where the column's accessor is built, before any key reads it.
TEST(DamagedFile, AnEnumerationsListOfAnotherKindIsRefusedWhereItsColumnIsBuilt)
{
    test::TempDir dir;
    const std::string base = make_enumeration_file(dir.path(), false);
    struct Damage {
        const char* what;
        char mask, set;
    } damages[] = {
        {"flagged as an inner node", inner_bit | has_refs_bit, inner_bit | has_refs_bit},
        {"flagged as holding refs", has_refs_bit, has_refs_bit},
        {"of bit-packed width", wtype_bits, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        RawImage img{base};
        uint64_t list = img.slot(img.slot(img.spec(0), 4), 0);
        ASSERT_EQ(Array::get_size_from_header(img.header(list)), 6u);
        set_kind(img, list, d.mask, d.set);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        EXPECT_THROW(group.get_table(0)->get_string(0, 7), InvalidDatabase);
    }
}

// A leaf of medium strings or of small binaries whose parts the file made of
// other kinds than theirs (offsets and null flags of plain integers, one
// blob of bytes), in a root leaf and in a leaf below an inner node: a read
// of it is refused or reads a valid value, marked; a condition over it and
// a change of it refuse.
TEST(DamagedFile, ALeafOfValuesInABlobWhosePartsAreOfAnotherKindRefusesOrMarks)
{
    test::TempDir dir;
    // Columns: strings without nulls, strings with, binaries (with flags).
    const std::string medium(40, 'm');
    for (size_t rows : {3, 1200}) {
        std::string path = util::File::resolve("parts-" + std::to_string(rows), dir.path());
        {
            Group group;
            TableRef t = group.add_table("t");
            t->add_column(type_String, "s");
            t->add_column(type_String, "n", true);
            t->add_column(type_Binary, "b");
            t->add_empty_row(rows);
            for (size_t r = 0; r < rows; ++r) {
                t->set_string(0, r, medium);
                t->set_string(1, r, medium);
                t->set_binary(2, r, BinaryData(medium.data(), 20));
            }
            group.write_to_path(path);
        }
        const std::string base = read_file_bytes(path);
        struct Damage {
            const char* what;
            bool needs_nulls;
            std::function<void(RawImage&, uint64_t leaf)> apply;
        } damages[] = {
            {"offsets flagged as holding refs", false,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 0), has_refs_bit, has_refs_bit); }},
            {"offsets flagged as an inner node", false,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 0), inner_bit, inner_bit); }},
            {"offsets of no width type", false,
             [](RawImage& img, uint64_t leaf) { set_wtype(img, img.slot(leaf, 0), Array::wtype_Ignore); }},
            {"a blob of bit-packed width", false,
             [](RawImage& img, uint64_t leaf) { set_wtype(img, img.slot(leaf, 1), Array::wtype_Bits); }},
            {"a blob flagged as stored in chunks", false,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 1), context_bit, context_bit); }},
            {"null flags flagged as holding refs", true,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 2), has_refs_bit, has_refs_bit); }},
            {"null flags of byte-multiple width", true,
             [](RawImage& img, uint64_t leaf) { set_wtype(img, img.slot(leaf, 2), Array::wtype_Multiply); }},
            {"offsets named by an unaligned ref", false,
             [](RawImage& img, uint64_t leaf) { img.set(leaf, 0, img.slot(leaf, 0) + 4); }},
        };
        for (const Damage& d : damages) {
            for (size_t column : {0, 1, 2}) {
                if (d.needs_nulls && column == 0)
                    continue;
                SCOPED_TRACE(std::string(d.what) + ", column " + std::to_string(column) + ", " +
                             std::to_string(rows) + " rows");
                RawImage img{base};
                uint64_t leaf = img.slot(img.columns(0), column);
                if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                    leaf = img.slot(leaf, 1);
                ASSERT_TRUE(Array::get_hasrefs_from_header(img.header(leaf)));
                ASSERT_FALSE(Array::get_context_flag_from_header(img.header(leaf)));
                ASSERT_EQ(Array::get_size_from_header(img.header(leaf)), column == 0 ? 2u : 3u);
                d.apply(img, leaf);
                Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
                TableRef t;
                try {
                    t = group.get_table(0);
                }
                catch (const InvalidDatabase&) {
                    continue;
                }
                // In the damaged leaf, the tree's first.
                const size_t row = 1;
                group.get_alloc().forget_damage();
                if (column == 2) {
                    BinaryData b = t->get_binary(2, row);
                    EXPECT_TRUE(b.size() == 0 || b.size() == 20);
                }
                else {
                    StringData s = t->get_string(column, row);
                    EXPECT_TRUE(column == 1 || !s.is_null());
                }
                EXPECT_TRUE(group.met_damage());
                group.get_alloc().forget_damage();
                if (column == 2)
                    EXPECT_THROW(Query(*t).contains(2, BinaryData("m", 1)).count(), InvalidDatabase);
                else
                    EXPECT_THROW(Query(*t).contains(column, "m").count(), InvalidDatabase);
                group.get_alloc().forget_damage();
                if (column == 2)
                    EXPECT_THROW(t->set_binary(2, row, BinaryData("changed", 7)), InvalidDatabase);
                else
                    EXPECT_THROW(t->set_string(column, row, "changed"), InvalidDatabase);
            }
        }
    }
}

// The pool of a mixed column's strings and binaries of another kind than a
// tree of binary values: refused where the column's accessor is built, or
// read right or marked, never taken for a node of its kind.
TEST(DamagedFile, AMixedColumnsPoolOfAnotherKindRefusesOrReadsRightOrMarked)
{
    test::TempDir dir;
    std::string path = util::File::resolve("mixed", dir.path());
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_Mixed, "m");
        t->add_empty_row(9);
        test::fill_mixed_cells(*t, 0);
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    Group base_group(BinaryData(base.data(), base.size()), false);
    TableRef want = base_group.get_table(0);
    struct Damage {
        const char* what;
        std::function<void(RawImage&, uint64_t pool)> apply;
    } damages[] = {
        {"flagged as an inner node", [](RawImage& img, uint64_t pool) { set_kind(img, pool, inner_bit, inner_bit); }},
        {"flagged as holding no refs", [](RawImage& img, uint64_t pool) { set_kind(img, pool, has_refs_bit, 0); }},
        {"of no width type", [](RawImage& img, uint64_t pool) { set_wtype(img, pool, Array::wtype_Ignore); }},
        {"flagged as a leaf of small values",
         [](RawImage& img, uint64_t pool) { set_kind(img, pool, context_bit, 0); }},
        {"past the committed part",
         [](RawImage& img, uint64_t) { img.set(img.slot(img.columns(0), 0), 2, past_committed(img)); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        RawImage img{base};
        uint64_t top = img.slot(img.columns(0), 0);
        ASSERT_EQ(Array::get_size_from_header(img.header(top)), 3u);
        uint64_t pool = img.slot(top, 2);
        // The long string makes it a leaf of big values.
        ASSERT_TRUE(Array::get_context_flag_from_header(img.header(pool)));
        d.apply(img, pool);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef t;
        try {
            t = group.get_table(0);
        }
        catch (const InvalidDatabase&) {
            continue;
        }
        for (size_t r = 0; r < 9; ++r) {
            SCOPED_TRACE(r);
            group.get_alloc().forget_damage();
            bool right = t->get_mixed(0, r) == want->get_mixed(0, r);
            EXPECT_TRUE(right || group.met_damage());
        }
    }
}

namespace {

// A table "t" of one string column, of `rows` rows whose values are `size`
// bytes long (short leaves below 16, medium ones below 64): the value of row
// r is its letter repeated.
std::string make_string_file(const std::string& dir, size_t rows, size_t size, bool nullable)
{
    std::string path = util::File::resolve(
        "strings-" + std::to_string(rows) + "-" + std::to_string(size) + (nullable ? "-nullable" : ""), dir);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_String, "s", nullable);
    t->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r)
        t->set_string(0, r, std::string(size, char('a' + r % 26)));
    util::File::try_remove(path);
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

// A value damaged inside a short or a medium leaf: every read that may not
// throw hands out the empty string in a column without nulls, never a null,
// or null in a nullable one, and marks; the queries that read it, and the
// searches for the value the damage leaves, refuse. A search for nulls read
// past the slot, and one for the value that lost its zero byte ended the
// process. In a root leaf and in a leaf below an inner node.
TEST(DamagedFile, AValueDamagedInsideAStringLeafReadsEmptyOrNullMarkedAndSearchesRefuse)
{
    test::TempDir dir;
    struct Leaf {
        const char* what;
        size_t size;
        std::function<void(RawImage&, uint64_t leaf)> damage;
        // A value a search meets the damage for, or none.
        const char* needle;
    } leaves[] = {
        // Row 1's count byte says more unused bytes than its slot has. A
        // search for row 2's value passes over it.
        {"a short leaf's count byte past its slot", 7,
         [](RawImage& img, uint64_t leaf) {
             ASSERT_EQ(Array::get_width_from_header(img.header(leaf)), 8u);
             img.header(leaf)[8 + 2 * 8 - 1] = char(0x7F);
         },
         "ccccccc"},
        // Row 1's count byte one more: its first six bytes, without a zero.
        {"a short leaf's value without its zero byte", 7,
         [](RawImage& img, uint64_t leaf) { img.header(leaf)[8 + 2 * 8 - 1] = 1; }, "bbbbbb"},
        // Row 1's end offset is row 0's: a value without its zero byte.
        {"a medium leaf's offsets", 30,
         [](RawImage& img, uint64_t leaf) {
             uint64_t offsets = img.slot(leaf, 0);
             set_element(img.bytes, offsets, 1, img.slot(offsets, 0));
         },
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
    };
    for (auto [rows, nullable] : {std::pair{3, false}, {1200, false}, {3, true}, {1200, true}}) {
        for (const Leaf& l : leaves) {
            SCOPED_TRACE(std::string(l.what) + ", " + std::to_string(rows) + " rows" +
                         (nullable ? ", nullable" : ""));
            RawImage img{make_string_file(dir.path(), rows, l.size, nullable)};
            uint64_t leaf = img.slot(img.columns(0), 0);
            if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                leaf = img.slot(leaf, 1);
            l.damage(img, leaf);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            auto t = [](Group& g) { return g.get_table(0); };
            auto empty = [nullable = nullable](StringData s) {
                return nullable ? s.is_null() : !s.is_null() && s.size() == 0;
            };
            std::vector<DamagedRead> reads = {
                {"the table's read", false, [=](Group& g) { return empty(t(g)->get_string(0, 1)); }},
                {"the column's read", false,
                 [=](Group& g) {
                     auto& column = static_cast<const StringColumn&>(t(g)->get_column_base(0));
                     return empty(column.get(1)) && column.is_null(1) == nullable;
                 }},
                {"count of a string it contains", true,
                 [=](Group& g) { return Query(*t(g)).contains(0, "b").count() == 0; }},
                {"a sort", true,
                 [=](Group& g) {
                     ViewDescriptorChain sorted;
                     sorted.append_sort(SortDescriptor(*t(g), {{0}}, {true}));
                     return Query(*t(g)).find_all(sorted).size() == 0;
                 }},
            };
            if (l.needle) {
                std::string needle = l.needle;
                reads.push_back({"count of the value", true,
                                 [=](Group& g) { return Query(*t(g)).equal(0, needle).count() == 0; }});
                reads.push_back({"find_first of the value", true,
                                 [=](Group& g) { return t(g)->find_first_string(0, needle) == npos; }});
            }
            // A column without nulls holds none to count, and reads nothing
            // to say so.
            if (nullable) {
                reads.push_back({"count of nulls", true,
                                 [=](Group& g) { return Query(*t(g)).equal(0, StringData()).count() == 1; }});
            }
            expect_refused_or_marked(group, reads);
        }
    }
}

// A short leaf's slot whose count byte says more than the slot holds, or
// whose value lost its zero byte, reads as null, or empty where no null
// belongs, marked; so every search that passes it, for a value, for the
// empty string or for null, refuses, in a root leaf, below an inner node
// and in an enumeration's list of strings. A search that stops before it
// reads right. Searches for a value or for the empty string passed over it
// as holding neither, and counted the empty strings of a column without
// nulls one short; a value without its zero byte was told only by a search
// whose needle matched its bytes.
TEST(DamagedFile, ASearchPassingAShortSlotThatCountsMoreThanItHoldsRefuses)
{
    test::TempDir dir;
    auto t = [](Group& g) { return g.get_table(0); };
    for (auto [rows, nullable] : {std::pair{3, false}, {1200, false}, {3, true}, {1200, true}}) {
        const std::string base = make_string_file(dir.path(), rows, 7, nullable);
        // Past the slot; or 1, 4, 7: a value of 6, 3 or 0 of its bytes,
        // none of them zero.
        for (int count_byte : {9, 0x80, 0xFF, 1, 4, 7}) {
            SCOPED_TRACE(std::to_string(rows) + " rows" + (nullable ? ", nullable" : "") + ", count byte " +
                         std::to_string(count_byte));
            RawImage img{base};
            uint64_t leaf = img.slot(img.columns(0), 0);
            if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                leaf = img.slot(leaf, 1);
            ASSERT_EQ(Array::get_width_from_header(img.header(leaf)), 8u);
            // Row 1, once "bbbbbbb"; row 0 holds "aaaaaaa" and row 2 "ccccccc".
            img.header(leaf)[8 + 2 * 8 - 1] = char(count_byte);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            const size_t c_rows = (rows + 23) / 26;
            std::vector<DamagedRead> reads = {
                {"count of a value after it", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "ccccccc").count() == c_rows; }},
                {"find_all of a value after it", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "ccccccc").find_all().size() == c_rows; }},
                {"the table's find_first of a value after it", true,
                 [=](Group& g) { return t(g)->find_first_string(0, "ccccccc") == 2; }},
                {"count of a value nowhere", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "zzz").count() == 0; }},
                {"count of the empty string", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "").count() == (nullable ? 0 : 1); }},
                {"find_all of the empty string", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "").find_all().size() == (nullable ? 0 : 1); }},
                {"the table's find_first of the empty string", true,
                 [=](Group& g) { return t(g)->find_first_string(0, "") == (nullable ? npos : 1); }},
            };
            if (nullable) {
                reads.push_back({"count of nulls", true,
                                 [=](Group& g) { return Query(*t(g)).equal(0, StringData()).count() == 1; }});
            }
            expect_refused_or_marked(group, reads);
            group.get_alloc().forget_damage();
            EXPECT_EQ(t(group)->find_first_string(0, "aaaaaaa"), 0u);
            EXPECT_EQ(Query(*t(group)).equal(0, "aaaaaaa").find(), 0u);
            EXPECT_FALSE(group.met_damage());
        }
    }
    // The list holds "", red, green, blue, cyan, black: the search for a key
    // passes green's slot on its way to blue.
    for (bool nullable : {false, true}) {
        const std::string base = make_enumeration_file(dir.path(), nullable);
        // Green's count byte set high, or its zero byte overwritten.
        for (size_t at : {3 * 8 - 1, 2 * 8 + 5}) {
            SCOPED_TRACE(std::string(nullable ? "an enumeration's list, nullable" : "an enumeration's list") +
                         ", byte " + std::to_string(at));
            RawImage img{base};
            uint64_t list = img.slot(img.slot(img.spec(0), 4), 0);
            ASSERT_EQ(Array::get_width_from_header(img.header(list)), 8u);
            img.header(list)[8 + at] = char(0x80);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            expect_refused_or_marked(group, {
                {"the table's find_first of a string after it", true,
                 [=](Group& g) { return t(g)->find_first_string(0, "blue") == 2; }},
                {"count of a string after it", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "blue").count() == 6; }},
                {"count of a string nowhere", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "white").count() == 0; }},
            });
            group.get_alloc().forget_damage();
            EXPECT_EQ(t(group)->find_first_string(0, "red"), 0u);
            EXPECT_FALSE(group.met_damage());
        }
    }
}
