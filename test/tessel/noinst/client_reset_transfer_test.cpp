/*
 * Checks the transfer that makes a destination file equal to a source file, both in what the
 * destination then holds and in the changeset it records on the way. A test fills two files in
 * committed writes, runs the transfer, compares the dumps and then counts or lists the recorded
 * instructions, since a right result may still have taken more of them than needed. Schema cases
 * come from a table of writers and checks, and a randomized test mixes schema, objects and values.
 * Several tests transfer twice, because equal files must yield an empty changeset; NaN is the
 * exception.
 */
#include <tessel/exceptions.hpp>
#include <tessel/noinst/client_reset.hpp>

#include "client_reset_support.hpp"

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace tessel;
using sync::Instruction;
using sync::ObjectID;
using test::CaptureLogger;
using test::SyncedFile;
using Type = Instruction::Type;
using Writer = std::function<void(Group&, sync::TableInfoCache&)>;

namespace {

// A list is a subtable column whose descriptor has one column, the elements, at index 0. The
// nullability asked for belongs to that inner column; the list column itself is made not nullable,
// so a check has to look at the subdescriptor. Returns the index of the list column in t.
size_t add_list(Table& t, const char* name, DataType element, bool nullable_element)
{
    DescriptorRef sub;
    const size_t col = t.add_column(type_Table, name, false, &sub);
    sub->add_column(element, sync::array_value_column_name, nullptr, nullable_element);
    return col;
}

// Two synchronised files, the source of a transfer and its destination.
class Transfer : public ::testing::Test {
protected:
    // Comes before src and dst, whose initialisers take their paths from it, and so outlives them:
    // the files are destroyed before the directory object is.
    test::TempDir dir;
    SyncedFile src{dir.path("src.tessel")};
    SyncedFile dst{dir.path("dst.tessel")};
    CaptureLogger logger;

    // Transfers and checks that the destination then equals the source;
    // returns what the destination recorded.
    sync::Changeset run()
    {
        const std::string bytes = test::transfer(src, dst, logger);
        EXPECT_EQ(dst.dump(), src.dump());
        return test::parse_changeset_bytes(bytes);
    }
    // Commits one write to each file. A null writer leaves that file without a write, as for a
    // destination that starts with no class tables.
    void setup(const Writer& s, const Writer& d)
    {
        if (s)
            src.write(s);
        if (d)
            dst.write(d);
    }
};

// The list instructions of a changeset in a compact form: "I1" an element
// inserted at 1, "S2" element 2 set, "E3" element 3 erased.
std::string list_edits(const sync::Changeset& changeset)
{
    // Goes through the changeset in order and ignores other instructions, so edits of several
    // lists follow each other in one string, as in "S1 S2 E1 E0". An empty string means no list
    // edits at all.
    std::string out;
    for (const Instruction& instr : changeset) {
        auto add = [&](char c, uint32_t ndx) {
            out += (out.empty() ? "" : " ") + std::string(1, c) + std::to_string(ndx);
        };
        switch (instr.type) {
            case Type::ArrayInsert: add('I', instr.get_as<Instruction::ArrayInsert>().ndx); break;
            case Type::ArraySet: add('S', instr.get_as<Instruction::ArraySet>().ndx); break;
            case Type::ArrayErase: add('E', instr.get_as<Instruction::ArrayErase>().ndx); break;
            default: break;
        }
    }
    return out;
}

// --- Schema ---

struct SchemaCase {
    const char* name;
    Writer src;
    Writer dst;
    // Runs inside a write transaction on the destination that is rolled back afterwards, so it may
    // use the mutable Group but leaves nothing behind.
    std::function<void(Group& dst, const CaptureLogger&, const sync::Changeset&)> check;
};

// Each case runs on two files of its own: the writers fill them, the transfer runs, the dumps are
// compared, and the case's check then looks at what equal dumps do not tell, such as log lines,
// erased columns and their order.
TEST_F(Transfer, SchemaCases)
{
    const SchemaCase cases[] = {
        {"a table the source lacks goes, after the links into it",
         [](Group& g, auto&) { sync::create_table(g, "class_Keep")->add_column(type_Int, "x"); },
         [](Group& g, auto&) {
             TableRef keep = sync::create_table(g, "class_Keep");
             TableRef gone = sync::create_table(g, "class_Gone");
             keep->add_column(type_Int, "x");
             keep->add_column_link(type_Link, "l", *gone);
             // A link from the table to itself counts as a link into it too, so its column is
             // removed before the table just as 'l' is.
             gone->add_column_link(type_LinkList, "self", *gone);
         },
         [](Group& g, const CaptureLogger& log, const sync::Changeset& cs) {
             EXPECT_FALSE(g.has_table("class_Gone"));
             EXPECT_EQ(g.get_table("class_Keep")->get_column_index("l"), npos);
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Table 'class_Gone' will be removed"));
             const long column = log.position("Column 'l' in table 'class_Keep' is removed");
             EXPECT_GE(column, 0);
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Column 'self' in table 'class_Gone' is removed"));
             EXPECT_EQ(test::count(cs, Type::EraseColumn), 2u);
             EXPECT_EQ(test::count(cs, Type::EraseTable), 1u);
             // The columns go before the table.
             bool table_erased = false;
             for (const Instruction& instr : cs) {
                 // Set at the first EraseTable and never cleared, so an EraseColumn found after it
                 // fails.
                 table_erased |= instr.type == Type::EraseTable;
                 EXPECT_FALSE(table_erased && instr.type == Type::EraseColumn);
             }
         }},
        {"an Int key and a String key: re-created with the source's key",
         [](Group& g, sync::TableInfoCache& c) {
             TableRef t = sync::create_table_with_primary_key(g, "class_P", type_String, "id");
             c.clear();
             sync::create_object_with_primary_key(c, *t, StringData("a"));
             sync::create_object_with_primary_key(c, *t, StringData("b"));
         },
         [](Group& g, sync::TableInfoCache& c) {
             // The key 1 has no counterpart among "a" and "b"; the object goes with its table, and
             // the source's two objects are all that is left.
             TableRef t = sync::create_table_with_primary_key(g, "class_P", type_Int, "id");
             c.clear();
             sync::create_object_with_primary_key(c, *t, util::Optional<int64_t>(1));
         },
         [](Group& g, const CaptureLogger& log, const sync::Changeset&) {
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Table 'class_P' will be removed"));
             sync::TableInfoCache cache(g);
             EXPECT_EQ(cache.get_table_info(*g.get_table("class_P")).primary_key_type, type_String);
             EXPECT_EQ(g.get_table("class_P")->size(), 2u);
         }},
        {"keys of one type under other column names: re-created",
         [](Group& g, auto&) { sync::create_table_with_primary_key(g, "class_P", type_Int, "id"); },
         [](Group& g, auto&) { sync::create_table_with_primary_key(g, "class_P", type_Int, "key"); },
         [](Group& g, const CaptureLogger& log, const sync::Changeset& cs) {
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Table 'class_P' will be removed"));
             EXPECT_NE(g.get_table("class_P")->get_column_index("id"), npos);
             EXPECT_EQ(test::count(cs, Type::EraseTable), 1u);
         }},
        {"keys of other nullability: re-created",
         [](Group& g, auto&) { sync::create_table_with_primary_key(g, "class_P", type_Int, "id", true); },
         [](Group& g, auto&) { sync::create_table_with_primary_key(g, "class_P", type_Int, "id", false); },
         [](Group&, const CaptureLogger& log, const sync::Changeset& cs) {
             // Type and column name agree; the difference in nullability is enough for the table
             // to be erased and made again.
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Table 'class_P' will be removed"));
             EXPECT_EQ(test::count(cs, Type::EraseTable), 1u);
         }},
        {"equal keys remain",
         [](Group& g, auto&) { sync::create_table_with_primary_key(g, "class_P", type_String, "id", true); },
         [](Group& g, auto&) { sync::create_table_with_primary_key(g, "class_P", type_String, "id", true); },
         [](Group&, const CaptureLogger& log, const sync::Changeset& cs) {
             // Type, column name and nullability all match, so the table is kept and nothing is
             // recorded for it.
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Table 'class_P' will remain"));
             EXPECT_TRUE(cs.empty());
         }},
        {"tables without keys remain without a word",
         [](Group& g, auto&) { sync::create_table(g, "class_P"); },
         [](Group& g, auto&) { sync::create_table(g, "class_P"); },
         [](Group&, const CaptureLogger& log, const sync::Changeset& cs) {
             EXPECT_EQ(log.position("Table 'class_P' will remain"), -1);
             EXPECT_EQ(log.position("Table 'class_P' will be removed"), -1);
             EXPECT_TRUE(cs.empty());
         }},
        // Creating or erasing these through the identity helpers ends the
        // process, so one of them in either file would fail every reset.
        {"only class_ tables take part; other class names, pk and short names do not",
         [](Group& g, auto&) { g.add_table("classX")->add_column(type_Int, "x"); },
         [](Group& g, auto&) {
             g.add_table("classY");
             g.add_table("clas")->add_column(type_Int, "x");
             sync::create_table_with_primary_key(g, "class_K", type_Int, "id");
         },
         [](Group& g, const CaptureLogger&, const sync::Changeset&) {
             // classX and classY have no underscore after class, so the first is not copied to the
             // destination and the second is not erased from it. class_K does take part and goes,
             // since the source lacks it.
             EXPECT_FALSE(g.has_table("classX"));
             EXPECT_TRUE(g.has_table("classY"));
             EXPECT_FALSE(g.has_table("class_K"));
             EXPECT_TRUE(g.has_table("clas"));
             // The key table stays; only the erased class's row went.
             ASSERT_TRUE(g.has_table("pk"));
             // create_table_with_primary_key entered class_K in the pk table, and erasing the
             // class must take that row out again; a row left behind would name a table that no
             // longer exists.
             EXPECT_EQ(g.get_table("pk")->size(), 0u);
         }},
        {"a column of another type is replaced at the end",
         [](Group& g, auto&) {
             TableRef t = sync::create_table(g, "class_T");
             t->add_column(type_String, "v");
             t->add_column(type_Int, "w");
         },
         [](Group& g, auto&) {
             TableRef t = sync::create_table(g, "class_T");
             t->add_column(type_Int, "v");
             t->add_column(type_Int, "w");
         },
         [](Group& g, const CaptureLogger& log, const sync::Changeset&) {
             TableRef t = g.get_table("class_T");
             // The source has v, w and the destination ends with w, v. Column positions may
             // therefore differ between the files after a transfer, and columns have to be matched
             // by name.
             EXPECT_EQ(t->get_column_index("v"), t->get_column_count() - 1);
             EXPECT_EQ(t->get_column_type(t->get_column_index("v")), type_String);
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Column 'v' in table 'class_T' is removed"));
             EXPECT_EQ(log.position("Column 'w' in table 'class_T' is removed"), -1);
         }},
        {"a plain column of other nullability is replaced by the source's",
         [](Group& g, auto&) {
             TableRef t = sync::create_table(g, "class_T");
             t->add_column(type_Int, "to_plain");
             t->add_column(type_Int, "to_nullable", true);
         },
         [](Group& g, auto&) {
             TableRef t = sync::create_table(g, "class_T");
             t->add_column(type_Int, "to_plain", true);
             t->add_column(type_Int, "to_nullable");
         },
         [](Group& g, const CaptureLogger&, const sync::Changeset& cs) {
             TableRef t = g.get_table("class_T");
             EXPECT_FALSE(t->is_nullable(t->get_column_index("to_plain")));
             EXPECT_TRUE(t->is_nullable(t->get_column_index("to_nullable")));
             // One for each column: nullability is not changed in place, even where the change
             // would only allow more values.
             EXPECT_EQ(test::count(cs, Type::EraseColumn), 2u);
         }},
        {"a list of other element nullability is replaced",
         [](Group& g, auto&) { add_list(*sync::create_table(g, "class_T"), "l", type_Int, true); },
         [](Group& g, auto&) { add_list(*sync::create_table(g, "class_T"), "l", type_Int, false); },
         [](Group& g, const CaptureLogger& log, const sync::Changeset&) {
             EXPECT_TRUE(log.has(util::Logger::Level::debug, "Column 'l' in table 'class_T' is removed"));
             TableRef t = g.get_table("class_T");
             EXPECT_TRUE(t->get_subdescriptor(t->get_column_index("l"))->is_nullable(0));
         }},
        {"a link to another class is replaced by one to the source's target",
         [](Group& g, auto&) {
             TableRef a = sync::create_table(g, "class_A");
             sync::create_table(g, "class_B");
             sync::create_table(g, "class_T")->add_column_link(type_Link, "l", *a);
         },
         [](Group& g, auto&) {
             sync::create_table(g, "class_A");
             TableRef b = sync::create_table(g, "class_B");
             // The column has the same name and type as in the source, so the link target alone
             // tells the two apart.
             sync::create_table(g, "class_T")->add_column_link(type_Link, "l", *b);
         },
         [](Group& g, const CaptureLogger&, const sync::Changeset&) {
             TableRef t = g.get_table("class_T");
             EXPECT_EQ(t->get_link_target(t->get_column_index("l"))->get_name(), "class_A");
         }},
        {"a new column gets the source's search index; kept columns keep theirs",
         [](Group& g, auto&) {
             TableRef t = sync::create_table(g, "class_T");
             t->add_search_index(t->add_column(type_String, "new"));
             t->add_search_index(t->add_column(type_String, "kept_without"));
             t->add_column(type_String, "kept_with");
         },
         [](Group& g, auto&) {
             TableRef t = sync::create_table(g, "class_T");
             t->add_column(type_String, "kept_without");
             t->add_search_index(t->add_column(type_String, "kept_with"));
         },
         [](Group& g, const CaptureLogger&, const sync::Changeset&) {
             TableRef t = g.get_table("class_T");
             EXPECT_TRUE(t->has_search_index(t->get_column_index("new")));
             // Indexes are not compared for columns which both files have: kept_without gains none
             // although the source has one, and kept_with loses none although the source lacks it.
             // A difference of index alone does not replace a column.
             EXPECT_FALSE(t->has_search_index(t->get_column_index("kept_without")));
             EXPECT_TRUE(t->has_search_index(t->get_column_index("kept_with")));
         }},
        {"tables go in byte order of their names",
         nullptr,
         [](Group& g, auto&) {
             // Created in the order b, B, so creation order would erase b first; in byte order B
             // (0x42) comes before b (0x62).
             sync::create_table(g, "class_b");
             sync::create_table(g, "class_B");
         },
         [](Group&, const CaptureLogger&, const sync::Changeset& cs) {
             std::vector<std::string> erased;
             for (const Instruction& instr : cs) {
                 if (instr.type == Type::EraseTable)
                     erased.emplace_back(cs.get_string(instr.get_as<Instruction::EraseTable>().table));
             }
             EXPECT_EQ(erased, (std::vector<std::string>{"B", "b"}));
         }},
    };
    for (const SchemaCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        // Files of the case's own are used instead of the fixture's src and dst, which would keep
        // the tables of earlier cases.
        SyncedFile s(d.path("s.tessel")), t(d.path("t.tessel"));
        if (c.src)
            s.write(c.src);
        if (c.dst)
            t.write(c.dst);
        CaptureLogger log;
        const sync::Changeset cs = test::parse_changeset_bytes(test::transfer(s, t, log));
        EXPECT_EQ(t.dump(), s.dump());
        Group& g = t.sg->begin_write();
        c.check(g, log, cs);
        t.sg->rollback();
    }
}

// The fault this mends: a source null in a plain column whose destination
// twin was not nullable made every reset of the file fail.
TEST_F(Transfer, SourceNullReachesAColumnThatWasNotNullable)
{
    setup(
        [](Group& g, sync::TableInfoCache& c) {
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_String, "s", true);
            sync::create_object(c, *t, ObjectID(1, 1));
        },
        [](Group& g, sync::TableInfoCache& c) {
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_String, "s");
            t->set_string(1, sync::create_object(c, *t, ObjectID(1, 1)), "was here");
        });
    run();
    Group& g = dst.sg->begin_write();
    TableRef t = g.get_table("class_T");
    EXPECT_TRUE(t->is_null(t->get_column_index("s"), 0));
    dst.sg->rollback();
}

// --- Objects ---

TEST_F(Transfer, ObjectsTheSourceLacksGoByIdentityMovingTheLastRow)
{
    setup(
        [](Group& g, sync::TableInfoCache& c) {
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "v");
            t->set_int(1, sync::create_object(c, *t, ObjectID(2, 1)), 10);
            t->set_int(1, sync::create_object(c, *t, ObjectID(2, 3)), 30);
        },
        [](Group& g, sync::TableInfoCache& c) {
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "v");
            t->set_int(1, sync::create_object(c, *t, ObjectID(2, 1)), 10);
            // Same values as an object the source has: identity decides.
            t->set_int(1, sync::create_object(c, *t, ObjectID(2, 2)), 30);
            t->set_int(1, sync::create_object(c, *t, ObjectID(2, 3)), 30);
        });
    const sync::Changeset cs = run();
    // {2-2} is the one object erased. {2-3} keeps its identity and value, so it is neither created
    // again nor set, though its row changes.
    EXPECT_EQ(test::count(cs, Type::EraseObject), 1u);
    EXPECT_EQ(test::count(cs, Type::CreateObject), 0u);
    EXPECT_EQ(test::count(cs, Type::Set), 0u);
    Group& g = dst.sg->begin_write();
    sync::TableInfoCache cache(g);
    TableRef t = g.get_table("class_T");
    ASSERT_EQ(t->size(), 2u);
    // The destination held {2-1}, {2-2}, {2-3} in rows 0 to 2. Erasing row 1 moves the last row
    // into the gap, so {2-3} is now in row 1, and a row number kept from before would be out of
    // date.
    EXPECT_EQ(sync::object_id_for_row(cache, *t, 1), ObjectID(2, 3));
    dst.sg->rollback();
}

TEST_F(Transfer, CreatedObjectsKeepTheirIdentities)
{
    setup(
        [](Group& g, sync::TableInfoCache& c) {
            TableRef plain = sync::create_table(g, "class_Plain");
            plain->add_column(type_Int, "v");
            plain->set_int(1, sync::create_object(c, *plain, ObjectID(7, 9)), 1);
            // Both tables with keys allow a null key, which has to arrive as null and not as the
            // zero value of its type.
            TableRef ints = sync::create_table_with_primary_key(g, "class_Ints", type_Int, "id", true);
            ints->add_column(type_Int, "v");
            TableRef strings = sync::create_table_with_primary_key(g, "class_Strings", type_String, "id", true);
            strings->add_column(type_Int, "v");
            // Two of the tables were created after c was first used, so it is cleared before the
            // objects with keys are made.
            c.clear();
            const size_t iv = ints->get_column_index("v"), sv = strings->get_column_index("v");
            ints->set_int(iv, sync::create_object_with_primary_key(c, *ints, util::Optional<int64_t>(5)), 2);
            ints->set_int(iv, sync::create_object_with_primary_key(c, *ints, util::Optional<int64_t>()), 3);
            strings->set_int(sv, sync::create_object_with_primary_key(c, *strings, StringData("x")), 4);
            strings->set_int(sv, sync::create_object_with_primary_key(c, *strings, StringData()), 5);
        },
        nullptr);
    const sync::Changeset cs = run();
    EXPECT_EQ(test::count(cs, Type::CreateObject), 5u);
    Group& g = dst.sg->begin_write();
    sync::TableInfoCache cache(g);
    TableRef ints = g.get_table("class_Ints");
    // An object with a null key has the fixed identity null_key_object_id, so its row can be
    // looked up like that of any other object.
    const size_t null_key = sync::row_for_object_id(cache, *ints, sync::null_key_object_id);
    ASSERT_NE(null_key, npos);
    EXPECT_TRUE(ints->is_null(ints->get_column_index("id"), null_key));
    EXPECT_EQ(ints->get_int(ints->get_column_index("v"), null_key), 3);
    TableRef plain = g.get_table("class_Plain");
    // 7 and 9 are the source's numbers: the object is created under the same identity, not under a
    // new one from the destination.
    EXPECT_EQ(sync::object_id_for_row(cache, *plain, 0), ObjectID(7, 9));
    dst.sg->rollback();
}

// --- Values ---

// which: -1 null, 0 the type's zero, 1 another value.
void set_value(Table& t, size_t col, size_t row, int which, DataType type)
{
    if (which < 0)
        return t.set_null(col, row);
    static const char bytes[] = "\x01\x02";
    switch (type) {
        case type_Int: return t.set_int(col, row, which ? 42 : 0);
        case type_Bool: return t.set_bool(col, row, which != 0);
        case type_String: return t.set_string(col, row, which ? "text" : "");
        // For 0 the pointer stays non-null and only the length is 0, which makes empty data rather
        // than null; the cases that pair 0 with -1 depend on the two being different.
        case type_Binary: return t.set_binary(col, row, BinaryData(bytes, which ? 2 : 0));
        case type_Timestamp: return t.set_timestamp(col, row, which ? Timestamp(5, 6) : Timestamp(0, 0));
        case type_Float: return t.set_float(col, row, which ? 1.5f : 0.0f);
        case type_Double: return t.set_double(col, row, which ? 2.5 : 0.0);
        // FAIL returns from this helper alone, so the calling test runs on with the value unset.
        default: FAIL();
    }
}

TEST_F(Transfer, ValuesAreWrittenOnlyWhenTheyDiffer)
{
    const DataType types[] = {type_Int, type_Bool, type_String, type_Binary, type_Timestamp, type_Float, type_Double};
    struct {
        // Given to set_value as which: {0, -1, 1} means that the source has the zero value, the
        // destination has null, and one Set is expected.
        int src, dst;
        size_t writes;
    } const cases[] = {
        {1, 1, 0}, {0, 0, 0}, {-1, -1, 0}, {0, -1, 1}, {-1, 1, 1}, {1, 0, 1}, {0, 1, 1},
    };
    for (DataType type : types) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << int(type) << ", source " << c.src << ", destination "
                                            << c.dst);
            test::TempDir d;
            SyncedFile s(d.path("s.tessel")), t(d.path("t.tessel"));
            auto make = [&](int which) {
                // which is captured by value because the parameter is gone when the returned
                // writer runs; type lives in the outer loop and can be taken by reference.
                return [&, which](Group& g, sync::TableInfoCache& cache) {
                    TableRef table = sync::create_table(g, "class_T");
                    const size_t col = table->add_column(type, "v", true);
                    set_value(*table, col, sync::create_object(cache, *table, ObjectID(1, 1)), which, type);
                };
            };
            s.write(make(c.src));
            t.write(make(c.dst));
            const sync::Changeset cs = test::parse_changeset_bytes(test::transfer(s, t, logger));
            EXPECT_EQ(test::count(cs, Type::Set), c.writes);
            EXPECT_EQ(t.dump(), s.dump());
        }
    }
}

TEST_F(Transfer, NaNIsWrittenEveryTimeAndTheStoredNullFormReadsAsZero)
{
    // The bit pattern that stands for null in float and double columns. Stored in columns that are
    // not nullable, as here, it is to be read as 0.
    const float null_float = float_from_bits<float>(FloatNull<float>::bits);
    const double null_double = float_from_bits<double>(FloatNull<double>::bits);
    const float nan_float = std::numeric_limits<float>::quiet_NaN();
    const double nan_double = std::numeric_limits<double>::quiet_NaN();
    ASSERT_NE(float_bits(nan_float), FloatNull<float>::bits);
    struct {
        const char* name;
        float src_f, dst_f;
        double src_d, dst_d;
        // In the first transfer and in the second.
        size_t writes, writes_again;
        // What the destination holds afterwards, as bits.
        uint32_t f_bits;
        uint64_t d_bits;
    } const cases[] = {
        {"NaN on both sides", nan_float, nan_float, nan_double, nan_double, 2, 2, float_bits(nan_float),
         float_bits(nan_double)},
        {"the null form against 0", null_float, 0.0f, null_double, 0.0, 0, 0, 0, 0},
        {"the null form against a value", null_float, 1.5f, null_double, 2.5, 2, 0, 0, 0},
    };
    // NaN is unequal to itself, so each transfer finds a difference in both columns and writes 2
    // again. The null form reads as 0, so against 0 there is nothing to write; against 1.5 and 2.5
    // both columns are written once, and as they then hold 0 the second transfer records none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        SyncedFile s(d.path("s.tessel")), t(d.path("t.tessel"));
        auto make = [&](float f, double dbl) {
            return [&, f, dbl](Group& g, sync::TableInfoCache& cache) {
                TableRef table = sync::create_table(g, "class_T");
                table->add_column(type_Float, "f");
                table->add_column(type_Double, "d");
                const size_t row = sync::create_object(cache, *table, ObjectID(1, 1));
                table->set_float(1, row, f);
                table->set_double(2, row, dbl);
            };
        };
        s.write(make(c.src_f, c.src_d));
        t.write(make(c.dst_f, c.dst_d));
        for (size_t writes : {c.writes, c.writes_again}) {
            const sync::Changeset cs = test::parse_changeset_bytes(test::transfer(s, t, logger));
            EXPECT_EQ(test::count(cs, Type::Set), writes);
        }
        Group& g = t.sg->begin_write();
        TableRef table = g.get_table("class_T");
        // Compared as bits, since EXPECT_EQ on two NaNs would fail, and a negative zero would pass
        // for 0.
        EXPECT_EQ(float_bits(table->get_float(table->get_column_index("f"), 0)), c.f_bits);
        EXPECT_EQ(float_bits(table->get_double(table->get_column_index("d"), 0)), c.d_bits);
        t.sg->rollback();
    }
}

TEST_F(Transfer, AnEqualDestinationRecordsNothingAndOneChangeOneSet)
{
    // Covers a table with a key and one without, all seven plain types, a link, a link list and
    // two value lists, so a comparison that wrongly sees a difference in one of them would show in
    // the second transfer.
    auto fill = [](Group& g, sync::TableInfoCache& c) {
        TableRef dog = sync::create_table_with_primary_key(g, "class_Dog", type_Int, "id");
        TableRef p = sync::create_table(g, "class_Person");
        dog->add_column(type_String, "name", true);
        p->add_column(type_Int, "age", true);
        p->add_column(type_Bool, "flag");
        p->add_column(type_Float, "f");
        p->add_column(type_Double, "d", true);
        p->add_column(type_String, "s");
        p->add_column(type_Binary, "b", true);
        p->add_column(type_Timestamp, "t", true);
        p->add_column_link(type_Link, "best", *dog);
        p->add_column_link(type_LinkList, "dogs", *dog);
        add_list(*p, "nums", type_Int, true);
        add_list(*p, "words", type_String, false);
        c.clear();
        for (int64_t k = 0; k < 3; ++k)
            dog->set_string(1, sync::create_object_with_primary_key(c, *dog, util::Optional<int64_t>(k)), "dog");
        for (uint64_t k = 1; k <= 4; ++k) {
            const size_t r = sync::create_object(c, *p, ObjectID(3, k));
            p->set_int(1, r, int64_t(k));
            p->set_bool(2, r, k % 2);
            p->set_float(3, r, float(k) / 2);
            p->set_double(4, r, double(k) / 4);
            p->set_string(5, r, "name");
            p->set_binary(6, r, BinaryData("ab", 2));
            p->set_timestamp(7, r, Timestamp(int64_t(k), 1));
            p->set_link(8, r, k % 3);
            p->get_linklist_mutable(9, r)->add(k % 3);
            p->get_linklist_mutable(9, r)->add((k + 1) % 3);
            TableRef nums = p->get_subtable(10, r);
            nums->add_empty_row();
            nums->set_int(0, 0, int64_t(k));
            nums->add_empty_row();
            TableRef words = p->get_subtable(11, r);
            words->add_empty_row();
            words->set_string(0, 0, "w");
        }
    };
    setup(fill, nullptr);
    EXPECT_FALSE(run().empty());
    // Calls the transfer directly because run() returns a parsed changeset, while here the
    // recorded bytes themselves have to be empty.
    const std::string again = test::transfer(src, dst, logger);
    EXPECT_TRUE(again.empty()) << test::parse_changeset_bytes(again);

    // Column 1 is age and row 2 is {3-3}, whose age goes from 3 to 1000.
    src.write([](Group& g, auto&) { g.get_table("class_Person")->set_int(1, 2, 1000); });
    const sync::Changeset cs = run();
    EXPECT_EQ(cs.size(), 2u) << cs;
    EXPECT_EQ(test::count(cs, Type::SelectTable), 1u);
    EXPECT_EQ(test::count(cs, Type::Set), 1u);
}

// --- Lists and links ---

TEST_F(Transfer, ListsAreRewrittenOnlyBetweenTheirCommonEnds)
{
    using List = std::vector<int64_t>;
    struct {
        List src, dst;
        // The expected edits. Elements that are equal at the front and at the back are skipped;
        // the length of what lies between is adjusted first, and then it is set element by
        // element. For {1, 2, 3, 4} over {1, 9, 4}, 1 and 4 match, so one element is inserted at
        // index 1, and then indexes 1 and 2 are set to the values 2 and 3.
        const char* edits;
    } const cases[] = {
        {{1, 2, 3, 4}, {1, 9, 4}, "I1 S1 S2"},
        {{1, 2}, {1, 7, 8, 2}, "E2 E1"},
        {{5, 5}, {5}, "I1 S1"},
        {{}, {3, 4}, "E1 E0"},
        {{3, 4}, {}, "I0 I1 S0 S1"},
        {{1, 2, 3}, {1, 2, 3}, ""},
        {{1, 2, 3}, {3, 2, 1}, "S0 S1 S2"},
    };
    // The front is matched first: with {5, 5} over {5} it uses up the only element, so nothing is
    // left to match at the back and the insertion is at 1. Erasing goes from the highest index
    // down, as in "E2 E1", so the indexes still to be erased stay valid. Inside the differing part
    // equal elements are set too, as the 2 in {3, 2, 1} shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        test::TempDir d;
        SyncedFile s(d.path("s.tessel")), t(d.path("t.tessel"));
        auto make = [](const List& values) {
            return [&values](Group& g, sync::TableInfoCache& cache) {
                TableRef table = sync::create_table(g, "class_T");
                const size_t col = add_list(*table, "l", type_Int, false);
                TableRef list = table->get_subtable(col, sync::create_object(cache, *table, ObjectID(1, 1)));
                for (int64_t v : values)
                    list->set_int(0, list->add_empty_row(), v);
            };
        };
        s.write(make(c.src));
        t.write(make(c.dst));
        const std::string bytes = test::transfer(s, t, logger);
        EXPECT_EQ(t.dump(), s.dump());
        EXPECT_EQ(list_edits(test::parse_changeset_bytes(bytes)), c.edits);
    }
}

// The fault this mends: lists of nullable Binary or Timestamp elements
// stopped the process, and such lists can come from the server.
TEST_F(Transfer, ListsOfEveryElementTypeNullableOrNot)
{
    const DataType types[] = {type_Int, type_Bool, type_String, type_Binary, type_Timestamp, type_Float, type_Double};
    auto fill = [&](int variant) {
        return [&types, variant](Group& g, sync::TableInfoCache& c) {
            TableRef table = sync::create_table(g, "class_T");
            const size_t row = sync::create_object(c, *table, ObjectID(1, 1));
            for (DataType type : types) {
                for (bool nullable : {false, true}) {
                    // The type's number, with a question mark for the nullable list, gives each of
                    // the 14 lists a distinct name, the same in both files.
                    const std::string name = std::to_string(int(type)) + (nullable ? "?" : "");
                    const size_t col = add_list(*table, name.c_str(), type, nullable);
                    TableRef list = table->get_subtable(col, row);
                    // Source: [1, null, 0, 1]; destination: [null, 1, 1].
                    const std::vector<int> src_values = {1, -1, 0, 1}, dst_values = {-1, 1, 1};
                    for (int which : variant == 0 ? src_values : dst_values) {
                        // The element is added first, so the plain lists are of the same length as
                        // the nullable ones; where the pattern says null, a plain list keeps the
                        // element as it was added.
                        const size_t k = list->add_empty_row();
                        if (which >= 0 || nullable)
                            set_value(*list, 0, k, nullable ? which : std::max(which, 0), type);
                    }
                }
            }
        };
    };
    // Lists of 4 elements in the source go over lists of 3, so each element type goes through an
    // insertion and through sets.
    setup(fill(0), fill(1));
    run();
    EXPECT_TRUE(test::transfer(src, dst, logger).empty());
}

TEST_F(Transfer, LinksAndLinkListsFollowIdentities)
{
    // The destination's targets sit at other rows than the source's.
    auto make = [](bool is_src) {
        return [is_src](Group& g, sync::TableInfoCache& c) {
            TableRef target = sync::create_table(g, "class_Target");
            TableRef t = sync::create_table(g, "class_T");
            t->add_column_link(type_Link, "to_null", *target);
            t->add_column_link(type_Link, "moved", *target);
            t->add_column_link(type_LinkList, "order", *target);
            t->add_column_link(type_LinkList, "emptied", *target);
            // The source makes {1-1}, {1-2}, {1-3} in rows 0, 1, 2 and the destination in rows 2,
            // 1, 0, so row 0 is {1-1} in one file and {1-3} in the other.
            const std::vector<uint64_t> ids = is_src ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{3, 2, 1};
            for (uint64_t id : ids)
                sync::create_object(c, *target, ObjectID(1, id));
            auto row = [&](uint64_t id) { return sync::row_for_object_id(c, *target, ObjectID(1, id)); };
            const size_t r = sync::create_object(c, *t, ObjectID(1, 1));
            if (!is_src)
                t->set_link(1, r, row(1));
            t->set_link(2, r, row(2));
            LinkViewRef order = t->get_linklist_mutable(3, r);
            // In rows the source list is 0, 1, 2, 0 and the destination list 2, 0, 1, 2, which
            // differ in each place. By identity the first and last links are equal, and only the
            // two between them have to be set.
            for (uint64_t id : is_src ? std::vector<uint64_t>{1, 2, 3, 1} : std::vector<uint64_t>{1, 3, 2, 1})
                order->add(row(id));
            if (!is_src) {
                t->get_linklist_mutable(4, r)->add(row(1));
                t->get_linklist_mutable(4, r)->add(row(2));
            }
        };
    };
    setup(make(true), make(false));
    const sync::Changeset cs = run();
    // The list in the middle is set link by link, the emptied one erased
    // from its end.
    EXPECT_EQ(list_edits(cs), "S1 S2 E1 E0") << cs;
    // The null link is cleared; the link to an object at another row
    // names the same object and is left alone.
    EXPECT_EQ(test::count(cs, Type::Set), 1u) << cs;
}

// --- Randomized ---

// Random pairs of files with shared identities and differences in every
// respect; the transfer must make the destination equal the source, and a
// second transfer must find nothing to do. Values avoid NaN, which the
// transfer writes every time.
class RandomFile {
public:
    explicit RandomFile(std::mt19937_64& rnd)
        : m_rnd(rnd)
    {
    }
    void operator()(Group& g, sync::TableInfoCache& cache)
    {
        static const char* const names[] = {"class_A", "class_B", "class_C", "class_D", "class_E"};
        // Holds the tables of this file, from which link targets are picked. A table may link to
        // itself or to a later one, so the tables are all made before the first of these columns
        // is added.
        std::vector<TableRef> tables;
        for (const char* name : names) {
            if (pick(5) == 0)
                continue;
            // 0 means no key, 1 an Int key, 2 and 3 a String key, so about half of the tables have
            // String keys. Type, name and nullability are drawn apart from each other, so the two
            // files often disagree on them.
            const int pk = int(pick(4));
            const bool nullable = pick(2);
            const char* pk_name = pick(3) ? "id" : "key";
            TableRef t = pk == 0   ? sync::create_table(g, name)
                         : pk == 1 ? sync::create_table_with_primary_key(g, name, type_Int, pk_name, nullable)
                                   : sync::create_table_with_primary_key(g, name, type_String, pk_name, nullable);
            tables.push_back(t);
        }
        cache.clear();
        static const DataType plain[] = {type_Int,       type_Bool,  type_String, type_Binary,
                                         type_Timestamp, type_Float, type_Double};
        static const char* const columns[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
        for (TableRef& t : tables) {
            for (const char* col : columns) {
                if (pick(3) == 0)
                    continue;
                // Out of ten: 0 to 5 give a plain column, 6 and 7 a list, 8 a link, 9 a link list.
                // tables cannot be empty here, as the loop runs over it, so picking a target never
                // divides by zero.
                const int kind = int(pick(10));
                if (kind < 6)
                    t->add_column(plain[pick(7)], col, pick(2));
                else if (kind < 8)
                    add_list(*t, col, plain[pick(7)], pick(2));
                else
                    t->add_column_link(kind == 8 ? type_Link : type_LinkList, col, *tables[pick(tables.size())]);
            }
        }
        for (TableRef& t : tables) {
            const auto& info = cache.get_table_info(*t);
            // The same 12 candidates serve every table in both files, each left out one time in
            // three, so many objects have their identity in common and others exist on one side.
            for (uint64_t k = 0; k < 12; ++k) {
                if (pick(3) == 0)
                    continue;
                if (info.primary_key_index == npos)
                    sync::create_object(cache, *t, ObjectID(1 + pick(2), k));
                else if (info.primary_key_type == type_Int)
                    sync::create_object_with_primary_key(
                        cache, *t, info.primary_key_nullable && k == 0 ? util::none : util::Optional<int64_t>(k));
                else
                    sync::create_object_with_primary_key(
                        cache, *t,
                        info.primary_key_nullable && k == 0 ? StringData() : StringData(m_keys[k]));
            }
        }
        // Values come last, once every table has its objects, because a link needs a row in its
        // target table.
        for (TableRef& t : tables) {
            const auto& info = cache.get_table_info(*t);
            for (size_t row = 0; row < t->size(); ++row) {
                for (size_t col = 0; col < t->get_column_count(); ++col) {
                    // The key and the object ID columns hold the identity that the create calls
                    // set and must not be overwritten. One other cell in four keeps its default.
                    if (col == info.primary_key_index || col == info.object_id_index || pick(4) == 0)
                        continue;
                    fill(*t, col, row);
                }
            }
        }
    }

private:
    // A reference, so the two files of a round and the rounds after it draw on one sequence, and a
    // copy of the object goes on with the same generator.
    std::mt19937_64& m_rnd;
    std::string m_keys[12] = {"", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11"};

    // Gives 0 to n - 1. n must not be 0, so fill looks for an empty target before it picks a row.
    size_t pick(size_t n)
    {
        return size_t(m_rnd() % n);
    }
    // Chooses by column type: links need a row of the target, a list is filled element by element
    // through cell, and the rest goes to cell directly.
    void fill(Table& t, size_t col, size_t row)
    {
        const DataType type = t.get_column_type(col);
        if (type == type_Link) {
            TableRef target = t.get_link_target(col);
            if (!target->is_empty())
                t.set_link(col, row, pick(3) ? pick(target->size()) : npos);
            return;
        }
        if (type == type_LinkList) {
            TableRef target = t.get_link_target(col);
            if (target->is_empty())
                return;
            LinkViewRef links = t.get_linklist_mutable(col, row);
            for (size_t k = pick(5); k > 0; --k)
                links->add(pick(target->size()));
            return;
        }
        if (type == type_Table) {
            TableRef list = t.get_subtable(col, row);
            for (size_t k = pick(5); k > 0; --k)
                cell(*list, 0, list->add_empty_row());
            return;
        }
        cell(t, col, row);
    }
    // Also writes list elements, with t the subtable and col 0; is_nullable then answers for the
    // element and not for the list.
    void cell(Table& t, size_t col, size_t row)
    {
        if (t.is_nullable(col) && pick(4) == 0)
            return t.set_null(col, row);
        // Four values per type are few enough for the two files to agree often, so the transfer
        // meets equal cells as well as different ones.
        const int64_t v = int64_t(pick(4));
        const std::string s = "s" + std::to_string(v);
        switch (t.get_column_type(col)) {
            case type_Int: return t.set_int(col, row, v);
            case type_Bool: return t.set_bool(col, row, v % 2);
            case type_String: return t.set_string(col, row, s);
            case type_Binary: return t.set_binary(col, row, BinaryData(s.data(), s.size()));
            case type_Timestamp: return t.set_timestamp(col, row, Timestamp(v, int32_t(v)));
            // Halves and quarters of 0 to 3 are exact in binary and never NaN, so they survive
            // storage and compare equal.
            case type_Float: return t.set_float(col, row, float(v) / 2);
            case type_Double: return t.set_double(col, row, double(v) / 4);
            default: return;
        }
    }
};

TEST(TransferRandom, DestinationEqualsSourceAndASecondTransferRecordsNothing)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    const auto deadline = test::fuzz_deadline(2.0);
    CaptureLogger logger(util::Logger::Level::off);
    size_t rounds = 0;
    do {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", round " << rounds);
        test::TempDir d;
        SyncedFile s(d.path("s.tessel")), t(d.path("t.tessel"));
        // The source is drawn before the destination, and both take a varying number of draws, so
        // the order has to stay for a seed to give the same files.
        s.write(RandomFile(rnd));
        t.write(RandomFile(rnd));
        test::transfer(s, t, logger);
        ASSERT_EQ(t.dump(), s.dump());
        const std::string again = test::transfer(s, t, logger);
        ASSERT_TRUE(again.empty()) << test::parse_changeset_bytes(again);
        ++rounds;
    } while (std::chrono::steady_clock::now() < deadline);
    std::fprintf(stderr, "%zu random transfers\n", rounds);
}

TEST_F(Transfer, DetachedGroupIsRefused)
{
    // The inner parentheses matter: without them the line would declare a function named detached.
    Group detached((Group::unattached_tag()));
    sync::TableInfoCache cache(detached);
    Group& g = dst.sg->begin_write();
    sync::TableInfoCache dst_cache(g);
    EXPECT_THROW(_impl::client_reset::transfer_group(detached, cache, g, dst_cache, logger), LogicError);
    dst.sg->rollback();
}

} // namespace
