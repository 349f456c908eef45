/*
 * Runs the client history against real files on disk and checks how changesets travel from one
 * file to another. Writes committed in file A are read back as raw changeset bytes, wrapped as if
 * a server had sent them, and integrated into file B; both files are then rendered as text keyed
 * by object identity and compared. Further tests give B conflicting local writes, damaged or
 * unfitting changesets, and identities replaced by the server. History entries are read inside a
 * transaction after ensure_updated() has been given its version, and wrapped changesets borrow
 * their bytes, so the strings behind them must outlive the integration.
 */
#include <tessel/noinst/client_history_impl.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/noinst/compact_changesets.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>

#include "client_history_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using _impl::ClientHistoryImpl;
using sync::ObjectID;

namespace {

// Keeps the text of the messages passed to do_log and drops their level, so a test can compare the
// exact wording of the last failure through lines.back(). The vector is empty until something is
// logged, hence the empty() checks before back() where no message is certain.
class CaptureLogger : public util::RootLogger {
public:
    CaptureLogger()
        : RootLogger(Level::info)
    {
    }
    std::vector<std::string> lines;

protected:
    void do_log(Level, std::string message) override
    {
        lines.push_back(std::move(message));
    }
};

using test::bytes_of;

// A synchronised file with its session.
struct SyncFile {
    // Declared before sg because the SharedGroup is built on *history: members are destroyed in
    // reverse order, so sg goes first and does not outlive the history it refers to.
    std::unique_ptr<sync::ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;

    SyncFile(const std::string& path, uint64_t ident)
    {
        history = sync::create_client_history(path);
        sg = std::make_unique<SharedGroup>(*history);
        // The identity is set before the first write, so objects created through this file carry
        // ident from the start. Tests pass the same number as the origin when they wrap this
        // file's changesets: 2 for A.
        impl().set_client_file_ident({ident, 100});
    }
    ClientHistoryImpl& impl()
    {
        // A static downcast with no check at run time; it relies on create_client_history()
        // returning a ClientHistoryImpl.
        return static_cast<ClientHistoryImpl&>(*history);
    }
    // The local, non-empty changesets recorded so far.
    std::vector<std::string> local_changesets()
    {
        std::vector<std::string> out;
        // Opens and closes its own read transaction on sg, so callers end theirs first. The
        // returned strings hold their own bytes and stay valid after end_read() and after the
        // SyncFile is gone.
        sg->begin_read();
        // Brings the history accessor to the version just opened; without it the size and entries
        // read below could belong to an earlier version.
        impl().ensure_updated(sg->get_version_of_current_transaction().version);
        for (size_t i = 0; i < impl().get_sync_history_size(); ++i) {
            auto entry = impl().get_history_entry(i);
            std::string bytes = bytes_of(entry.changeset);
            // Origin 0 marks a changeset made in this file; one integrated from A carries origin 2
            // and is passed over. Commits that recorded no bytes are skipped too, so the result
            // can be shorter than the number of commits.
            if (entry.origin_file_ident == 0 && !bytes.empty())
                out.push_back(std::move(bytes));
        }
        sg->end_read();
        return out;
    }
};

// Person: no key; Dog: integer key; Cat: string key.
void make_schema(Group& g)
{
    // Dog comes first because Person's two link columns need their target table to exist.
    TableRef dog = sync::create_table_with_primary_key(g, "class_Dog", type_Int, "id");
    TableRef cat = sync::create_table_with_primary_key(g, "class_Cat", type_String, "name", true);
    TableRef p = sync::create_table(g, "class_Person");
    p->add_column(type_Int, "age");
    p->add_column(type_String, "name", true);
    p->add_column(type_Bool, "flag");
    p->add_column(type_Double, "weight");
    p->add_column(type_Timestamp, "born", true);
    p->add_column(type_Binary, "blob", true);
    p->add_column_link(type_Link, "best", *dog);
    p->add_column_link(type_LinkList, "dogs", *dog);
    DescriptorRef sub;
    // An array is a subtable column whose inner table has one value column; the descriptor
    // returned through sub is what adds that inner column.
    p->get_descriptor()->add_column(type_Table, "nums", &sub);
    sub->add_column(type_Int, "!ARRAY_VALUE");
    dog->add_column(type_Int, "legs");
    cat->add_column(type_Int, "lives");
}

// Column indices of class_Person, to be kept in step with the order of add_column calls in
// make_schema. Index 0 is taken by the column that sync::create_table makes itself, so age, the
// first one added there, is 1.
enum PersonCol { person_oid, age, name, flag, weight, born, blob, best, dogs, nums };

// One random local write of some kind.
void random_write(Group& g, sync::TableInfoCache& cache, std::mt19937_64& rnd)
{
    TableRef p = g.get_table("class_Person");
    TableRef dog = g.get_table("class_Dog");
    TableRef cat = g.get_table("class_Cat");
    // n must not be 0, since the result is taken modulo n. The checks on empty tables, lists and
    // arrays below exist to keep that so.
    auto pick = [&](size_t n) { return size_t(rnd() % n); };
    const int kind = int(rnd() % 14);
    // Comes before the row is picked, so that p->size() is at least 1 there. On a fresh file the
    // first call therefore creates a Person whatever kind was drawn.
    if (p->is_empty() || kind == 0) {
        sync::create_object(cache, *p);
        return;
    }
    // Link writes below pick a Dog by row, so Dogs are made until there are two. Keys run from 0
    // to 49, few enough that a key can be drawn again.
    if (dog->size() < 2 || kind == 1) {
        sync::create_object_with_primary_key(cache, *dog, util::Optional<int64_t>(int64_t(rnd() % 50)));
        return;
    }
    const size_t row = pick(p->size());
    switch (kind) {
        case 2: p->set_int(age, row, int64_t(rnd() % 100)); break;
        // One draw in five stores null. The StringData points into a temporary std::string, which
        // lives until the end of the full expression and so through the set_string call.
        case 3: p->set_string(name, row, rnd() % 5 ? StringData("name" + std::to_string(rnd() % 9)) : StringData()); break;
        case 4: p->set_bool(flag, row, rnd() % 2); break;
        // Eighths are exact in binary, and the largest, 999 / 8 = 124.875, has six significant
        // digits, the default stream precision. The text compared by describe() therefore loses
        // nothing.
        case 5: p->set_double(weight, row, double(rnd() % 1000) / 8); break;
        case 6: p->set_timestamp(born, row, Timestamp(int64_t(rnd() % 100000), int32_t(rnd() % 1000))); break;
        case 7: p->set_binary(blob, row, BinaryData("\x01\x02\x03", 1 + rnd() % 3)); break;
        // npos as the target row clears the link, which happens in one draw out of four.
        case 8: p->set_link(best, row, rnd() % 4 ? pick(dog->size()) : npos); break;
        case 9: {
            LinkViewRef l = p->get_linklist_mutable(dogs, row);
            const int op = int(rnd() % 5);
            // An empty list takes an insert whatever op says, as the other operations need an
            // element to work on. The position is picked from size + 1 values, so appending is
            // possible. Swap and move need two elements; with one, ops 2 and 3 fall through to the
            // final set.
            if (l->is_empty() || op == 0)
                l->insert(l->is_empty() ? 0 : pick(l->size() + 1), pick(dog->size()));
            else if (op == 1)
                l->remove(pick(l->size()));
            else if (op == 2 && l->size() > 1)
                l->swap(pick(l->size()), pick(l->size()));
            else if (op == 3 && l->size() > 1) {
                // Both positions are drawn independently and may be equal; such a move is left
                // out, while a swap of equal positions is let through.
                size_t a = pick(l->size()), b = pick(l->size());
                if (a != b)
                    l->move(a, b);
            }
            else
                l->set(pick(l->size()), pick(dog->size()));
            break;
        }
        case 10: {
            TableRef s = p->get_subtable(nums, row);
            // An empty array gets a row first. Otherwise a third of the draws insert, and the rest
            // split evenly between overwriting a value and removing one, so arrays can shrink back
            // to empty.
            if (s->is_empty() || rnd() % 3 == 0) {
                s->insert_empty_row(s->is_empty() ? 0 : pick(s->size() + 1));
                s->set_int(0, 0, int64_t(rnd() % 10));
            }
            else if (rnd() % 2)
                s->set_int(0, pick(s->size()), int64_t(rnd() % 10));
            else
                s->remove(pick(s->size()));
            break;
        }
        // Adds between -3 and 3, zero included, and so exercises an increment rather than a plain
        // set.
        case 11: p->add_int(age, row, int64_t(rnd() % 7) - 3); break;
        case 12:
            if (rnd() % 3 == 0) {
                sync::create_object_with_primary_key(cache, *cat, StringData("cat" + std::to_string(rnd() % 20)));
            }
            else if (p->size() > 1) {
                // The size check keeps at least one Person in the table. The cache is told
                // straight after the erase, because the object it holds as last may be the one
                // removed and a later create_object uses the same cache.
                p->move_last_over(row);
                cache.clear_last_object(*p);
            }
            break;
        case 13:
            // A null name has no text to insert into, so the prefix is put only on a stored
            // string, which may grow by one x with each such draw.
            if (!p->get_string(name, row).is_null())
                p->insert_substring(name, row, 0, "x");
            break;
    }
}

// Prints an integer or bool cell of a column that may be nullable. Nullable columns are read as
// Optional<T>, others as T. Both ways print the same text for the same value: true is 1 through
// std::to_string and also through the stream.
template <class T>
void print_maybe_null(std::ostream& os, Table& table, size_t col, size_t row)
{
    if (table.is_nullable(col)) {
        auto v = table.get<util::Optional<T>>(col, row);
        os << (v ? std::to_string(*v) : std::string("null"));
    }
    else {
        os << table.get<T>(col, row);
    }
}

// One cell as text. Nullable columns have their own getters; a damaged
// changeset that applied may have made such a column, an array's values
// included.
void print_cell(std::ostream& os, sync::TableInfoCache& cache, Table& table, size_t col, size_t row)
{
    // The text carries no type, so a null string and the string "null" look alike here. It serves
    // to compare cells of two files, not to be parsed back.
    switch (table.get_column_type(col)) {
        case type_Int: print_maybe_null<int64_t>(os, table, col, row); break;
        case type_Bool: print_maybe_null<bool>(os, table, col, row); break;
        case type_Double: os << table.get_double(col, row); break;
        case type_String: {
            StringData s = table.get_string(col, row);
            os << (s.is_null() ? "null" : std::string(s));
            break;
        }
        case type_Binary: {
            BinaryData b = table.get_binary(col, row);
            os << (b.is_null() ? "null" : std::string(b.data(), b.size()));
            break;
        }
        case type_Timestamp: {
            Timestamp ts = table.get_timestamp(col, row);
            os << (ts.is_null() ? std::string("null")
                                : std::to_string(ts.get_seconds()) + "." + std::to_string(ts.get_nanoseconds()));
            break;
        }
        case type_Link: {
            TableRef target = table.get_link_target(col);
            if (table.is_null(col, row))
                os << "null";
            else
                os << sync::object_id_for_row(cache, *target, table.get_link(col, row));
            // Prints the target's identity, not its row number: rows may be ordered differently in
            // two files that hold the same objects.
            break;
        }
        case type_LinkList: {
            ConstLinkViewRef l = table.get_linklist(col, row);
            TableRef target = table.get_link_target(col);
            for (size_t i = 0; i < l->size(); ++i)
                os << sync::object_id_for_row(cache, *target, l->get_target_row_index(i)) << ',';
            break;
        }
        case type_Table: {
            TableRef s = table.get_subtable(col, row);
            for (size_t i = 0; i < s->size(); ++i) {
                // An array element is a row of the inner table, printed by recursion and closed
                // with a comma, so the values null and 7 give "null,7,". An empty array prints
                // nothing after its equals sign.
                for (size_t c = 0; c < s->get_column_count(); ++c)
                    print_cell(os, cache, *s, c, i);
                os << ',';
            }
            break;
        }
        default: os << '?';
    }
}

// The objects of a file, by identity, as text: two files hold the same
// objects when the texts are equal.
std::string describe(Group& g)
{
    // Built for the group given, so identities are looked up in the transaction the caller has
    // open. That transaction must stay open until the text is returned.
    sync::TableInfoCache cache(g);
    // The map orders objects by class name and identity, which takes row order and table order out
    // of the comparison. Column order still counts, since cells are appended column by column, and
    // a class without objects leaves no trace in the text.
    std::map<std::string, std::string> objects;
    for (size_t t = 0; t < g.size(); ++t) {
        TableRef table = g.get_table(t);
        std::string tname(table->get_name());
        // rfind with start position 0 can match at the front alone, so this is a prefix test:
        // tables not named class_... are left out.
        if (tname.rfind("class_", 0) != 0)
            continue;
        for (size_t row = 0; row < table->size(); ++row) {
            std::ostringstream os;
            for (size_t col = 0; col < table->get_column_count(); ++col) {
                os << table->get_column_name(col) << '=';
                print_cell(os, cache, *table, col, row);
                os << ' ';
            }
            std::ostringstream key;
            key << tname << ' ' << sync::object_id_for_row(cache, *table, row);
            objects[key.str()] = os.str();
        }
    }
    std::string out;
    for (auto& [key, value] : objects)
        out += key + ": " + value + "\n";
    return out;
}

// Wraps changesets as downloads from the server. The results point into the strings passed in and
// copy nothing, so those strings must stay alive and unchanged until integration is over.
std::vector<sync::Transformer::RemoteChangeset> as_received(const std::vector<std::string>& changesets,
                                                            uint64_t origin)
{
    std::vector<sync::Transformer::RemoteChangeset> out;
    for (size_t i = 0; i < changesets.size(); ++i) {
        sync::Transformer::RemoteChangeset r;
        // Versions run from 2 without gaps: three changesets get 2, 3 and 4. Callers pass the last
        // one integrated to progress_at().
        r.remote_version = i + 2;
        // Says the sender had seen nothing of the receiver beyond version 1. Concurrent overwrites
        // this with a version of its choice to decide which local changes count as concurrent.
        r.last_integrated_local_version = 1;
        r.data = BinaryData(changesets[i].data(), changesets[i].size());
        r.origin_timestamp = 1000 + i;
        r.origin_file_ident = origin;
        r.original_changeset_size = changesets[i].size();
        out.push_back(r);
    }
    return out;
}

// Sets the same server version as the latest known and as the download position; the other fields
// keep their defaults. The download position is what the tests later look for in the history's
// root slot.
sync::SyncProgress progress_at(uint64_t server_version)
{
    sync::SyncProgress p;
    p.latest_server_version.version = server_version;
    p.download.server_version = server_version;
    return p;
}

uint64_t latest_version(SharedGroup& sg)
{
    // Takes a read transaction of its own, so it is called while sg has none open.
    sg.begin_read();
    const uint64_t v = sg.get_version_of_current_transaction().version;
    sg.end_read();
    return v;
}

// File A's changesets, received by b from the server at versions 2 on,
// integrated in one call.
void integrate_in_one_call(SyncFile& b, const std::vector<std::string>& changesets)
{
    // ASSERT_TRUE returns from this function alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The changesets must not be empty, because
    // received.back() supplies the progress.
    CaptureLogger logger;
    auto received = as_received(changesets, 2);
    uint64_t version = 0;
    int error = 0;
    ASSERT_TRUE(b.impl().integrate_server_changesets(progress_at(received.back().remote_version), nullptr,
                                                     received.data(), received.size(), version, error, logger))
        << (logger.lines.empty() ? "" : logger.lines.back());
}

// Records random writes in file A and hands them to tests that integrate them into a file B. The
// seed drives the whole sequence, and tests put it in a SCOPED_TRACE so that a failure shows which
// run to repeat.
class TwoFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    uint64_t seed = test::random_seed();

    // File A's recorded changesets after `writes` random transactions.
    std::vector<std::string> record_a(std::string& a_objects, int transactions)
    {
        // A exists only within this function; what leaves it is the text of its objects and owned
        // copies of its changesets.
        SyncFile a(dir.path("a.tessel"), 2);
        std::mt19937_64 rnd(seed);
        {
            // The schema is committed by itself and so becomes the first changeset.
            // FailedIntegrationChangesNothing depends on this: leaving out element 0 leaves out
            // the classes.
            Group& g = a.sg->begin_write();
            make_schema(g);
            a.sg->commit();
        }
        for (int t = 0; t < transactions; ++t) {
            Group& g = a.sg->begin_write();
            // One to six writes share a transaction, so a changeset can hold several instructions
            // that touch the same object.
            const int n = 1 + int(rnd() % 6);
            for (int i = 0; i < n; ++i)
                random_write(g, a.history->get_table_info_cache(), rnd);
            a.sg->commit();
        }
        // The cast is there because begin_read() returns a const Group while the accessors that
        // describe() uses need a mutable one; describe() itself only reads.
        a_objects = describe(const_cast<Group&>(a.sg->begin_read()));
        a.sg->end_read();
        return a.local_changesets();
    }
};

TEST_F(TwoFiles, IntegratingTheRecordedChangesetsGivesTheSameObjects)
{
    SCOPED_TRACE(seed);
    std::string a_objects;
    std::vector<std::string> changesets = record_a(a_objects, 40);
    ASSERT_FALSE(changesets.empty());

    SyncFile b(dir.path("b.tessel"), 3);
    CaptureLogger logger;
    auto received = as_received(changesets, 2);
    // In batches: one version and one entry per call.
    size_t done = 0;
    // Batches of seven, the last one shorter: 41 changesets, the schema and 40 transactions, go in
    // as five batches of 7 and one of 6. The progress names the last remote version of the batch.
    while (done < received.size()) {
        const size_t n = std::min<size_t>(received.size() - done, 7);
        uint64_t version = 0;
        int error = 0;
        const uint64_t before = latest_version(*b.sg);
        ASSERT_TRUE(b.impl().integrate_server_changesets(progress_at(received[done + n - 1].remote_version),
                                                         nullptr, &received[done], n, version, error, logger))
            << (logger.lines.empty() ? "" : logger.lines.back());
        // However many changesets a batch holds, it must commit as one version, so the reported
        // version is exactly one above the version before the call.
        EXPECT_EQ(version, before + 1);
        done += n;
    }
    // This read transaction stays open until the end_read() below, because the history entry and
    // the root slot are read within it.
    EXPECT_EQ(describe(const_cast<Group&>(b.sg->begin_read())), a_objects);
    // The last entry is the server's: its origin and remote version.
    b.impl().ensure_updated(b.sg->get_version_of_current_transaction().version);
    auto last = b.impl().get_history_entry(b.impl().get_sync_history_size() - 1);
    EXPECT_EQ(last.origin_file_ident, 2u);
    EXPECT_EQ(last.remote_version, received.back().remote_version);
    EXPECT_EQ(b.impl().get_root_slot(ClientHistoryImpl::s_progress_download_server_version_iip),
              received.back().remote_version);
    b.sg->end_read();
    // B recorded nothing of its own while applying.
    EXPECT_TRUE(b.local_changesets().empty());
}

// Arrays of nullable values with nulls among them, as a peer may make them,
// reach the other file whole.
TEST_F(TwoFiles, ArraysOfNullableValuesArriveWithTheirNulls)
{
    SyncFile a(dir.path("a.tessel"), 2);
    {
        // One Person with two array columns, written by hand because make_schema has arrays of
        // non-nullable integers only.
        Group& g = a.sg->begin_write();
        TableRef p = sync::create_table(g, "class_Person");
        for (DataType type : {type_Int, type_Bool}) {
            DescriptorRef sub;
            p->get_descriptor()->add_column(type_Table, type == type_Int ? "ints" : "bools", &sub);
            // The last argument makes the value column nullable; without it the set_null calls
            // below would have no null to store.
            sub->add_column(type, sync::array_value_column_name, nullptr, true);
        }
        sync::create_object(a.history->get_table_info_cache(), *p);
        TableRef ints = p->get_subtable(p->get_column_index("ints"), 0);
        ints->insert_empty_row(0);
        ints->insert_empty_row(1);
        ints->set_null(0, 0);
        ints->set_int(0, 1, 7);
        TableRef bools = p->get_subtable(p->get_column_index("bools"), 0);
        bools->insert_empty_row(0);
        bools->insert_empty_row(1);
        bools->set_bool(0, 0, true);
        bools->set_null(0, 1);
        // The table accessors belong to the write transaction and are released before the commit
        // ends it.
        ints.reset();
        bools.reset();
        p.reset();
        a.sg->commit();
    }
    const std::string a_objects = describe(const_cast<Group&>(a.sg->begin_read()));
    a.sg->end_read();
    // Checks A's own text first. If nulls were lost while writing or printing, both files could
    // still agree and the comparison at the end would prove nothing.
    EXPECT_NE(a_objects.find("ints=null,7,"), std::string::npos) << a_objects;
    EXPECT_NE(a_objects.find("bools=1,null,"), std::string::npos) << a_objects;

    SyncFile b(dir.path("b.tessel"), 3);
    ASSERT_NO_FATAL_FAILURE(integrate_in_one_call(b, a.local_changesets()));
    EXPECT_EQ(describe(const_cast<Group&>(b.sg->begin_read())), a_objects);
    b.sg->end_read();
}

TEST_F(TwoFiles, CompactedChangesetsGiveTheSameObjects)
{
    SCOPED_TRACE(seed);
    std::string a_objects;
    std::vector<std::string> changesets = record_a(a_objects, 30);
    // Parsed changesets are compacted together as one array, in place, and then encoded one by
    // one. The count and order stay the same, so as_received can number them like uncompacted
    // ones.
    std::vector<sync::Changeset> parsed(changesets.size());
    for (size_t i = 0; i < changesets.size(); ++i) {
        _impl::SimpleNoCopyInputStream in(changesets[i].data(), changesets[i].size());
        sync::parse_changeset(in, parsed[i]);
    }
    _impl::compact_changesets(parsed.data(), parsed.size());
    std::vector<std::string> compacted;
    for (auto& c : parsed) {
        // A fresh encoder for each changeset, so its buffer holds that changeset alone when it is
        // copied out.
        sync::ChangesetEncoder encoder;
        encoder.encode_single(c);
        compacted.emplace_back(encoder.buffer().begin(), encoder.buffer().end());
    }
    SyncFile b(dir.path("b.tessel"), 3);
    ASSERT_NO_FATAL_FAILURE(integrate_in_one_call(b, compacted));
    EXPECT_EQ(describe(const_cast<Group&>(b.sg->begin_read())), a_objects);
    b.sg->end_read();
}

TEST_F(TwoFiles, FailedIntegrationChangesNothing)
{
    std::string a_objects;
    std::vector<std::string> changesets = record_a(a_objects, 5);
    SyncFile b(dir.path("b.tessel"), 3);
    CaptureLogger logger;
    auto received = as_received(changesets, 2);
    uint64_t version = 0;
    int error = 0;
    // Applying fails: the class it selects does not exist in B.
    std::vector<sync::Transformer::RemoteChangeset> tail(received.begin() + 1, received.end());
    // Version and object text are taken before the first failure and compared after the second, so
    // both refusals together must leave no trace.
    const uint64_t before = latest_version(*b.sg);
    const std::string before_objects = describe(const_cast<Group&>(b.sg->begin_read()));
    b.sg->end_read();
    // Guards against random transactions that recorded nothing, in which case there is no
    // changeset after the schema to apply.
    if (!tail.empty()) {
        EXPECT_FALSE(b.impl().integrate_server_changesets(progress_at(9), nullptr, tail.data(), tail.size(),
                                                          version, error, logger));
        EXPECT_EQ(error, 1);
        ASSERT_FALSE(logger.lines.empty());
        // One line: the call stack of the exception is no part of it.
        EXPECT_EQ(logger.lines.back(), "Failed to parse, or apply received changeset: table select fails");
    }
    // Parsing fails.
    const std::string garbage = "\x7F\x7F\x7F";
    sync::Transformer::RemoteChangeset bad = received[0];
    bad.data = BinaryData(garbage.data(), garbage.size());
    // Reset so that the next check shows this call setting the error, not the value left by the
    // call before. The message differs as well: undecodable bytes fail in the transform step,
    // before anything is applied.
    error = 0;
    EXPECT_FALSE(
        b.impl().integrate_server_changesets(progress_at(9), nullptr, &bad, 1, version, error, logger));
    EXPECT_EQ(error, 1);
    EXPECT_EQ(logger.lines.back(), "Failed to transform received changeset: bad changeset - integer decoding failure");
    EXPECT_FALSE(b.impl().is_short_circuited());

    EXPECT_EQ(latest_version(*b.sg), before);
    EXPECT_EQ(describe(const_cast<Group&>(b.sg->begin_read())), before_objects);
    b.impl().ensure_updated(b.sg->get_version_of_current_transaction().version);
    // Both calls passed a progress of 9. A slot still at 0 shows that the progress is not stored
    // when the changesets it covers are refused; otherwise they would count as downloaded.
    EXPECT_EQ(b.impl().get_root_slot(ClientHistoryImpl::s_progress_download_server_version_iip), 0u);
    EXPECT_EQ(b.impl().get_root_slot(ClientHistoryImpl::s_progress_downloaded_bytes_iip), 0u);
    b.sg->end_read();
}

// A changeset that parses but asks for a table operation the file refuses
// (erasing a class that another links to) does not fit the file: it is
// refused with error 1 like any other, never thrown at the client.
TEST_F(TwoFiles, ATableOperationTheFileRefusesIsRefusedWithErrorOne)
{
    sync::Changeset c;
    // Instructions run in order, and each one here prepares the next: create both classes, select
    // Person, give it a link column to Dog, then erase Dog while that link exists. Names are
    // interned in c because instructions refer to strings by their index in the changeset.
    for (const char* name : {"class_Dog", "class_Person"}) {
        sync::Instruction::AddTable table;
        table.table = c.intern_string(name);
        c.push_back(table);
    }
    c.push_back(sync::Instruction::SelectTable{c.intern_string("class_Person")});
    sync::Instruction::AddColumn link;
    link.field = c.intern_string("dog");
    link.type = type_Link;
    link.link_target_table = c.intern_string("class_Dog");
    link.nullable = true;
    c.push_back(link);
    sync::Instruction::EraseTable erase;
    erase.table = c.intern_string("class_Dog");
    c.push_back(erase);
    sync::ChangesetEncoder encoder;
    encoder.encode_single(c);
    const std::vector<std::string> changesets{std::string(encoder.buffer().begin(), encoder.buffer().end())};

    SyncFile b(dir.path("b.tessel"), 3);
    CaptureLogger logger;
    auto received = as_received(changesets, 2);
    uint64_t version = 0;
    int error = 0;
    const uint64_t before = latest_version(*b.sg);
    EXPECT_FALSE(b.impl().integrate_server_changesets(progress_at(2), nullptr, received.data(), received.size(),
                                                      version, error, logger));
    EXPECT_EQ(error, 1);
    ASSERT_FALSE(logger.lines.empty());
    EXPECT_EQ(logger.lines.back(), "Failed to parse, or apply received changeset: table operation refused");
    EXPECT_FALSE(b.impl().is_short_circuited());
    EXPECT_EQ(latest_version(*b.sg), before);
}

TEST(ClientFileIdent, AboveThirtyTwoBitsIsRefusedBeforeStoring)
{
    test::TempDir dir;
    auto history = sync::create_client_history(dir.path("f.tessel"));
    SharedGroup sg(*history);
    auto& impl = static_cast<ClientHistoryImpl&>(*history);
    // 2^32 is the first value that needs 33 bits and must throw; 0xFFFFFFFF, one less, is the
    // largest accepted. Reading 0 in between shows that the refusal stored nothing, and the later
    // call shows that an identity can still be set.
    EXPECT_THROW(impl.set_client_file_ident({uint64_t(1) << 32, 1}), std::out_of_range);
    EXPECT_EQ(impl.client_file_ident(), 0u);
    impl.set_client_file_ident({0xFFFFFFFF, 1});
    EXPECT_EQ(impl.client_file_ident(), 0xFFFFFFFFu);
}

TEST(ClientFileIdent, ObjectsMadeOfflineGetTheirFinalIdentityInTablesAndChangesets)
{
    test::TempDir dir;
    auto history = sync::create_client_history(dir.path("f.tessel"));
    SharedGroup sg(*history);
    auto& impl = static_cast<ClientHistoryImpl&>(*history);
    {
        // No identity has been set yet, so the objects are created under file identity 0, the form
        // that must be gone after set_client_file_ident().
        Group& g = sg.begin_write();
        TableRef p = sync::create_table(g, "class_P");
        TableRef q = sync::create_table(g, "class_Q");
        q->add_column_link(type_LinkList, "ps", *p);
        sync::create_object(history->get_table_info_cache(), *p);
        sync::create_object(history->get_table_info_cache(), *p);
        sync::create_object(history->get_table_info_cache(), *q);
        // Column 1 is "ps" and the argument is a row of P, so the list points at P's second
        // object. Its identity is stored in the changeset as a link target, which has to be
        // rewritten as well as the created objects.
        q->get_linklist_mutable(1, 0)->add(1);
        // A table of rows without identities is left alone.
        TableRef plain = g.add_table("plain");
        plain->add_column(type_Int, "v");
        plain->add_empty_row();
        plain->add_empty_row();
        sg.commit();
    }
    // 77 is 0x4d, so {0000-0001} has to become {004d-0001}, both in the tables and in changesets
    // recorded earlier.
    impl.set_client_file_ident({77, 5});
    const Group& g = sg.begin_read();
    sync::TableInfoCache cache(g);
    TableRef p = const_cast<Group&>(g).get_table("class_P");
    EXPECT_EQ(sync::object_id_for_row(cache, *p, 0), ObjectID(77, 0));
    EXPECT_EQ(sync::object_id_for_row(cache, *p, 1), ObjectID(77, 1));
    impl.ensure_updated(sg.get_version_of_current_transaction().version);
    std::string all, all_bytes;
    for (size_t i = 0; i < impl.get_sync_history_size(); ++i) {
        // Goes through the entries without a filter, as they were all made locally. Each must
        // still parse after the rewrite, and its size goes into the total compared with the upload
        // count below.
        std::string bytes = bytes_of(impl.get_history_entry(i).changeset);
        all_bytes += bytes;
        _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
        sync::Changeset c;
        sync::parse_changeset(in, c);
        std::ostringstream os;
        os << c;
        all += os.str();
    }
    // Searching the printed text for the old prefix finds identities in whatever instruction they
    // occur. The two searches that follow show that the new ones are there, and not that the
    // instructions have vanished.
    EXPECT_EQ(all.find("{0000-"), std::string::npos) << all;
    EXPECT_NE(all.find("CreateObject object={004d-0000}"), std::string::npos) << all;
    EXPECT_NE(all.find("target={004d-0001}"), std::string::npos) << all;
    sg.end_read();

    // The rewritten changesets are what will be uploaded: the bytes still to
    // upload are theirs, not those recorded before the rewrite.
    uint64_t downloaded, downloadable, uploaded, uploadable;
    ClientHistoryImpl::version_type snapshot;
    impl.get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(uploaded, 0u);
    EXPECT_EQ(uploadable, all_bytes.size());
}

// Damaged copies of recorded changesets: each integration succeeds or fails
// cleanly with error 1, and the file stays usable.
TEST_F(TwoFiles, FuzzDamagedChangesetsAreRefusedCleanly)
{
    SCOPED_TRACE(seed);
    std::string a_objects;
    std::vector<std::string> changesets = record_a(a_objects, 20);
    ASSERT_FALSE(changesets.empty());
    SyncFile b(dir.path("b.tessel"), 3);
    CaptureLogger logger;
    // Seeded from the same number but with other bits, so the damage does not repeat the draws
    // that produced the changesets.
    std::mt19937_64 rnd(seed ^ 0x5eed);
    const auto deadline = test::fuzz_deadline(1.0);
    size_t rounds = 0, refused = 0;
    uint64_t server_version = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        std::string damaged = changesets[rnd() % changesets.size()];
        const int edits = 1 + int(rnd() % 4);
        // An earlier edit can cut the string to nothing; the loop then stops, since the picks take
        // a remainder by the size. An empty changeset is still passed on to be integrated.
        for (int e = 0; e < edits && !damaged.empty(); ++e) {
            switch (rnd() % 3) {
                case 0: damaged[rnd() % damaged.size()] = char(rnd()); break;
                case 1: damaged.resize(rnd() % damaged.size()); break;
                // The position is drawn from size + 1 values, so a byte can also be added at the
                // end.
                case 2: damaged.insert(damaged.begin() + long(rnd() % (damaged.size() + 1)), char(rnd())); break;
            }
        }
        sync::Transformer::RemoteChangeset r;
        // Goes up every round, refused or not, so a changeset that is accepted has a version above
        // those before it. B is not reset between rounds: accepted damage piles up and later
        // rounds meet it.
        r.remote_version = ++server_version;
        r.last_integrated_local_version = 1;
        r.data = BinaryData(damaged.data(), damaged.size());
        r.origin_file_ident = 2;
        r.original_changeset_size = damaged.size();
        uint64_t version = 0;
        int error = 0;
        if (!b.impl().integrate_server_changesets(progress_at(server_version), nullptr, &r, 1, version, error,
                                                  logger)) {
            // Damage that happens to leave a usable changeset may succeed, so success is no
            // failure of the test. A refusal must be reported as error 1, and an exception
            // escaping the call would fail the test.
            ASSERT_EQ(error, 1);
            ++refused;
        }
        ASSERT_FALSE(b.impl().is_short_circuited());
    }
    // Every object of the file can still be read (damaged changesets that
    // applied may have erased any of them), and the file takes a local
    // write.
    describe(const_cast<Group&>(b.sg->begin_read()));
    b.sg->end_read();
    Group& g = b.sg->begin_write();
    sync::create_table(g, "class_After");
    b.sg->commit();
    std::cerr << rounds << " damaged changesets, " << refused << " refused\n";
}

} // namespace

namespace {

// Counts the Set instructions in an encoded changeset. The merge tests use it to see whether a set
// was kept or discarded without comparing exact bytes.
int num_sets(const std::string& bytes)
{
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    sync::Changeset c;
    sync::parse_changeset(in, c);
    int n = 0;
    for (auto it = c.begin(); it != c.end(); ++it)
        n += it->type == sync::Instruction::Type::Set;
    return n;
}

// Two clients: A's changesets reach B after B changed the same object.
class Concurrent : public ::testing::Test {
protected:
    // Declared first because a and b are initialised from its paths, and destroyed last, after
    // both files have closed.
    test::TempDir dir;
    SyncFile a{dir.path("a.tessel"), 2};
    SyncFile b{dir.path("b.tessel"), 3};
    CaptureLogger logger;
    // The last version the pretend server gave out. It is raised before use, so the first
    // changeset sent gets 2.
    uint64_t server_version = 1;
    // How many of A's local changesets have been handed over; send_a_to_b() sends those from this
    // index on.
    size_t a_sent = 0;

    void SetUp() override
    {
        Group& g = a.sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        sync::create_object(a.history->get_table_info_cache(), *t);
        t.reset();
        a.sg->commit();
        // B gets the class and its one object from A, so both sides hold the same object and their
        // later writes to x can conflict.
        ASSERT_TRUE(send_a_to_b(latest_version(*b.sg), 1000));
    }
    // A's changesets not yet sent, as the server would send them to B: based
    // on `b_version`, with the given origin timestamp.
    bool send_a_to_b(uint64_t b_version, uint64_t timestamp)
    {
        auto changesets = a.local_changesets();
        std::vector<std::string> fresh(changesets.begin() + long(a_sent), changesets.end());
        // Moved on before the result is known, so changesets that B refuses are not sent again by
        // the next call.
        a_sent = changesets.size();
        auto received = as_received(fresh, 2);
        for (auto& r : received) {
            r.remote_version = ++server_version;
            // B's local changesets after this version count as unknown to A and are merged with
            // the incoming ones. Passing an older version is how a test makes B's write
            // concurrent, and the timestamp decides which of two sets wins.
            r.last_integrated_local_version = b_version;
            r.origin_timestamp = timestamp;
        }
        uint64_t version = 0;
        int error = 0;
        return b.impl().integrate_server_changesets(progress_at(server_version), nullptr, received.data(),
                                                    received.size(), version, error, logger, &reporter);
    }
    // Told each integration's versions before and after.
    struct Reporter : sync::ClientHistoryBase::SyncTransactReporter {
        // Pairs of the version before and after, in the order of the calls; it stays empty when an
        // integration fails.
        std::vector<std::pair<uint64_t, uint64_t>> reports;
        void report_sync_transact(VersionID old_version, VersionID new_version) override
        {
            reports.emplace_back(old_version.version, new_version.version);
        }
    } reporter;
    void set_x(SyncFile& f, int64_t x)
    {
        Group& g = f.sg->begin_write();
        g.get_table("class_T")->set_int(1, 0, x);
        f.sg->commit();
    }
    int64_t x_of(SyncFile& f)
    {
        Group& g = const_cast<Group&>(f.sg->begin_read());
        const int64_t x = g.get_table("class_T")->get_int(1, 0);
        f.sg->end_read();
        return x;
    }
    // The reciprocal transform of B's newest local changeset.
    std::string b_reciprocal(uint64_t local_version)
    {
        b.sg->begin_read();
        b.impl().ensure_updated(b.sg->get_version_of_current_transaction().version);
        // Copied into a string before the read ends, because the returned data belongs to the open
        // transaction. With no transform stored, the result is the changeset as committed.
        std::string bytes = bytes_of(b.impl().get_reciprocal_transform(local_version));
        b.sg->end_read();
        return bytes;
    }
};

TEST_F(Concurrent, TheLaterSetWinsOnBothSides)
{
    const uint64_t before = latest_version(*b.sg);
    set_x(b, 1);
    const uint64_t b_local = latest_version(*b.sg);
    const std::string committed = b.local_changesets().back();
    EXPECT_EQ(b_reciprocal(b_local), committed) << "none stored yet: the changeset as committed";

    // A's older set loses: B keeps its value and its changeset stands.
    set_x(a, 2);
    reporter.reports.clear();
    // Sent as based on the version before B's set, so the two sets are concurrent. Timestamp 1 is
    // older than B's own write, and A loses.
    ASSERT_TRUE(send_a_to_b(before, 1)) << logger.lines.back();
    ASSERT_EQ(reporter.reports.size(), 1u);
    // The integration is committed as a version of its own even though its one set was discarded:
    // B goes from b_local to b_local + 1.
    EXPECT_EQ(reporter.reports[0], std::make_pair(b_local, b_local + 1));
    EXPECT_EQ(x_of(b), 1);
    EXPECT_EQ(b_reciprocal(b_local), committed);
    b.sg->begin_read();
    b.impl().ensure_updated(b.sg->get_version_of_current_transaction().version);
    auto entry = b.impl().get_history_entry(b.impl().get_sync_history_size() - 1);
    EXPECT_EQ(entry.origin_file_ident, 2u);
    EXPECT_EQ(num_sets(bytes_of(entry.changeset)), 0) << "the discarded set is not recorded";
    b.sg->end_read();

    // A's newer set wins, and B's own set is gone from its reciprocal form.
    set_x(a, 3);
    // Still based on the old version, so B's set is concurrent once more. The timestamp 2^50 lies
    // beyond that of B's write, and this time A wins.
    ASSERT_TRUE(send_a_to_b(before, uint64_t(1) << 50)) << logger.lines.back();
    EXPECT_EQ(x_of(b), 3);
    EXPECT_EQ(num_sets(committed), 1);
    EXPECT_EQ(num_sets(b_reciprocal(b_local)), 0);

    // Absent bytes are stored as an empty transform, not as none.
    b.sg->begin_write();
    // Done inside a write transaction that is rolled back, so the file keeps its transform. Empty
    // and absent must differ: an absent transform makes the getter return the committed changeset,
    // which would bring back a set that the merge had removed.
    b.impl().ensure_updated(b.sg->get_version_of_current_transaction().version);
    b.impl().set_reciprocal_transform(b_local, nullptr, 0);
    EXPECT_EQ(b.impl().get_reciprocal_transform(b_local).size(), 0u);
    EXPECT_FALSE(b.impl().get_reciprocal_transform(b_local).is_null());
    b.sg->rollback();
}

TEST_F(Concurrent, MergeFailureIsReportedAndChangesNothing)
{
    const uint64_t before = latest_version(*b.sg);
    {
        Group& g = b.sg->begin_write();
        // B adds "age" as an integer and A adds it as a nullable string. Neither has seen the
        // other's column, so the merge meets two definitions of one name and has to give up.
        g.get_table("class_T")->add_column(type_Int, "age");
        b.sg->commit();
    }
    {
        Group& g = a.sg->begin_write();
        g.get_table("class_T")->add_column(type_String, "age", true);
        a.sg->commit();
    }
    const uint64_t b_local = latest_version(*b.sg);
    const std::string committed = b.local_changesets().back();
    reporter.reports.clear();
    EXPECT_FALSE(send_a_to_b(before, 5));
    EXPECT_TRUE(reporter.reports.empty());
    ASSERT_FALSE(logger.lines.empty());
    // Compares the start of the message alone, as the part after the colon describes the mismatch
    // in detail.
    EXPECT_EQ(logger.lines.back().rfind("Failed to transform received changeset: Schema mismatch: ", 0), 0u)
        << logger.lines.back();
    EXPECT_EQ(latest_version(*b.sg), b_local);
    // The merge works on both sides' changesets, so B's stored one is checked too: a failed merge
    // must not leave a half-made reciprocal behind.
    EXPECT_EQ(b_reciprocal(b_local), committed);
}

} // namespace

namespace {

// The result of a serialised transaction comes with the identities the
// server gave its objects; links find their targets' new identities in the
// class they link to.
TEST(Substitutions, ObjectsOfASerialisedTransactionGetTheServersIdentities)
{
    test::TempDir dir;
    SyncFile a(dir.path("a.tessel"), 2);
    SyncFile b(dir.path("b.tessel"), 3);
    {
        // The schema is a transaction of its own, so the objects are in the second changeset alone
        // and the substitutions apply to that one.
        Group& g = a.sg->begin_write();
        TableRef p = sync::create_table(g, "class_P");
        TableRef q = sync::create_table(g, "class_Q");
        q->add_column_link(type_Link, "l", *p);
        q->add_column_link(type_LinkList, "ll", *p);
        a.sg->commit();
    }
    {
        Group& g = a.sg->begin_write();
        TableRef p = g.get_table("class_P");
        TableRef q = g.get_table("class_Q");
        sync::TableInfoCache& cache = a.history->get_table_info_cache();
        sync::create_object(cache, *p);
        sync::create_object(cache, *p);
        sync::create_object(cache, *q);
        const size_t l = q->get_column_index("l"), ll = q->get_column_index("ll");
        // Row 1 of P is {2, 1}, while the list holds rows 0 and 1. Single links and lists are thus
        // both tested with an identity that also occurs in Q's run.
        q->set_link(l, 0, 1);
        q->get_linklist_mutable(ll, 0)->add(0);
        q->get_linklist_mutable(ll, 0)->add(1);
        a.sg->commit();
    }
    const std::vector<std::string> changesets = a.local_changesets();
    ASSERT_EQ(changesets.size(), 2u);
    const sync::Changeset parsed = [&] {
        _impl::SimpleNoCopyInputStream in(changesets[1].data(), changesets[1].size());
        sync::Changeset c;
        sync::parse_changeset(in, c);
        return c;
    }();
    // Substitution tables are keyed by the index of the class name among the changeset's interned
    // strings, so the key has to be looked up in the very changeset being integrated. The name is
    // stored there without its class_ prefix.
    auto key_of = [&](const char* name) {
        for (uint32_t i = 0; i < parsed.interned_strings().size(); ++i) {
            if (parsed.get_string(sync::InternString{i}) == name)
                return i;
        }
        ADD_FAILURE() << name;
        return uint32_t(0);
    };
    // Q has a run of its own holding {2, 1}: a link to P's {2, 1} must not
    // take it.
    sync::ObjectIDSubstitutions substitutions;
    std::vector<std::pair<uint32_t, std::vector<std::pair<ObjectID, ObjectID>>>> runs = {
        {key_of("P"), {{ObjectID(2, 0), ObjectID(2, 100)}, {ObjectID(2, 1), ObjectID(2, 101)}}},
        {key_of("Q"), {{ObjectID(2, 0), ObjectID(2, 200)}, {ObjectID(2, 1), ObjectID(2, 201)}}},
    };
    // Interning decides which of the two keys is lower, so the runs are sorted to put the tables
    // in ascending key order.
    std::sort(runs.begin(), runs.end());
    for (auto& [key, pairs] : runs) {
        substitutions.pairs.insert(substitutions.pairs.end(), pairs.begin(), pairs.end());
        // Stores where the run ends in the flat pair list; it begins where the one before it
        // ended. With two pairs each, the first class ends at 2 and the second at 4.
        substitutions.tables.emplace_back(key, substitutions.pairs.size());
    }

    CaptureLogger logger;
    auto received = as_received(changesets, 2);
    uint64_t version = 0;
    int error = 0;
    // The schema goes in first, without substitutions, because their keys mean nothing in this
    // changeset's own string table.
    ASSERT_TRUE(b.impl().integrate_server_changesets(progress_at(2), nullptr, &received[0], 1, version, error,
                                                     logger));
    ASSERT_TRUE(b.impl().integrate_server_changesets(progress_at(3), nullptr, &received[1], 1, version, error,
                                                     logger, nullptr, &substitutions))
        << logger.lines.back();

    Group& g = const_cast<Group&>(b.sg->begin_read());
    sync::TableInfoCache cache(g);
    TableRef p = g.get_table("class_P");
    TableRef q = g.get_table("class_Q");
    ASSERT_EQ(p->size(), 2u);
    ASSERT_EQ(q->size(), 1u);
    auto id_in_p = [&](size_t row) { return sync::object_id_for_row(cache, *p, row); };
    EXPECT_EQ(id_in_p(0), ObjectID(2, 100));
    EXPECT_EQ(id_in_p(1), ObjectID(2, 101));
    EXPECT_EQ(sync::object_id_for_row(cache, *q, 0), ObjectID(2, 200));
    // A lookup in Q's run would have given {2, 201}, which no object of P has; {2, 101} shows that
    // the target's class chose the run.
    EXPECT_EQ(id_in_p(q->get_link(q->get_column_index("l"), 0)), ObjectID(2, 101));
    ConstLinkViewRef ll = q->get_linklist(q->get_column_index("ll"), 0);
    ASSERT_EQ(ll->size(), 2u);
    EXPECT_EQ(id_in_p(ll->get_target_row_index(0)), ObjectID(2, 100));
    EXPECT_EQ(id_in_p(ll->get_target_row_index(1)), ObjectID(2, 101));
    b.sg->end_read();
}

} // namespace
