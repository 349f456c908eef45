// The subtable column's accessor cache of column_table.* under threads: the
// owning thread hands out subtable accessors and changes rows while other
// threads drop the last references to what it handed them.
#include <tessel/column_table.hpp>

#include <tessel/column_mixed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <tessel/descriptor.hpp>

#include "support/random_seed.hpp"

namespace tessel {
namespace {

// References handed from the owning thread to the droppers. Any thread.
class Handoff {
public:
    void push(TableRef ref)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_refs.push_back(std::move(ref));
        }
        m_changed.notify_all();
    }
    // Null once closed and empty.
    TableRef pop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_refs.empty() || m_closed; });
        if (m_refs.empty())
            return TableRef();
        TableRef ref = std::move(m_refs.front());
        m_refs.pop_front();
        ++m_busy;
        return ref;
    }
    // The dropper let go of what it popped.
    void done()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_busy;
        }
        m_changed.notify_all();
    }
    // Until every reference handed off has been dropped.
    void wait_drained()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_refs.empty() && m_busy == 0; });
    }
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<TableRef> m_refs;
    size_t m_busy = 0;
    bool m_closed = false;
};

// Makes the mixed cell a subtable with its own empty spec, in the stored
// form that files hold, and lets the column read it.
void put_mixed_subtable(Table& table, size_t col, size_t row)
{
    auto& mixed = static_cast<MixedColumn&>(table.get_column_base(col));
    Allocator& alloc = table.get_alloc();
    Array& top = *mixed.get_root_array();
    IntegerColumn types(alloc, top.get_as_ref(0).unchecked());
    types.set_parent(&top, 0);
    IntegerColumn data(alloc, top.get_as_ref(1).unchecked());
    data.set_parent(&top, 1);
    ASSERT_EQ(mixed.get_type(row), type_Int);
    types.set(row, MixedColumn::mixcol_Table);
    data.set(row, int64_t(Table::create_empty_table(alloc)));
    mixed.refresh_accessor_tree(col, table.get_spec());
}

void run_droppers_against_row_changes(bool mixed)
{
    std::mt19937_64 rng(test::random_seed());
    // Column 0 numbers the rows; each row's subtable holds that number.
    TableRef table = Table::create();
    table->add_column(type_Int, "id");
    DescriptorRef sub;
    if (mixed) {
        table->add_column(type_Mixed, "m");
    }
    else {
        table->add_column(type_Table, "t", false, &sub);
        sub->add_column(type_Int, "id");
    }
    Table* owner = table.get();
    const size_t start_count = owner->get_ref_count();
    auto num_cached = [&] {
        ColumnBase& col = table->get_column_base(1);
        if (mixed)
            return static_cast<MixedColumn&>(col).get_data().num_cached_subtable_accessors();
        return static_cast<SubtableColumn&>(col).num_cached_subtable_accessors();
    };
    int64_t next_id = 0;

    auto fresh_row = [&](size_t r) {
        int64_t id = next_id++;
        table->set_int(0, r, id);
        if (mixed)
            put_mixed_subtable(*table, 1, r);
        TableRef s = table->get_subtable(1, r);
        if (mixed)
            s->add_column(type_Int, "id");
        s->add_empty_row();
        s->set_int(0, 0, id);
    };
    table->add_empty_row(8);
    for (size_t r = 0; r < 8; ++r)
        fresh_row(r);

    Handoff handoff;
    std::vector<std::thread> droppers;
    for (int i = 0; i < 3; ++i) {
        droppers.emplace_back([&] {
            while (TableRef ref = handoff.pop()) {
                // Sometimes hold on a little, so that releases land in the
                // middle of the owner's next changes.
                if ((reinterpret_cast<uintptr_t>(ref.get()) >> 4) % 3 == 0)
                    std::this_thread::yield();
                ref.reset();
                handoff.done();
            }
        });
    }

    // The owning thread keeps some accessors itself, by row identity.
    std::vector<std::pair<int64_t, TableRef>> kept;
    auto row_of = [&](int64_t id) {
        for (size_t r = 0; r < table->size(); ++r) {
            if (table->get_int(0, r) == id)
                return r;
        }
        return npos;
    };

    for (int step = 0; step < 3000; ++step) {
        size_t n = table->size();
        unsigned op = unsigned(rng() % 10);
        if (n < 24 || op == 0) {
            size_t r = rng() % (n + 1);
            table->insert_empty_rows(r, 1);
            fresh_row(r);
        }
        else if (op == 1) {
            table->remove(rng() % n);
        }
        else if (op == 2) {
            table->move_last_over(rng() % n);
        }
        else if (op == 3) {
            table->swap_rows(rng() % n, rng() % n);
        }
        else {
            // A burst: many accessors at once, whose releases then land in
            // the middle of the following changes.
            size_t count = 1 + rng() % n;
            for (size_t i = 0; i < count; ++i) {
                size_t r = rng() % n;
                TableRef s = table->get_subtable(1, r);
                ASSERT_TRUE(s->is_attached());
                ASSERT_EQ(s->get_parent_row_index(), r);
                ASSERT_EQ(s->get_int(0, 0), table->get_int(0, r));
                if (rng() % 64 == 0) {
                    if (kept.size() == 4)
                        kept.erase(kept.begin());
                    kept.emplace_back(table->get_int(0, r), s);
                }
                handoff.push(std::move(s));
            }
        }

        if (step % 200 == 199) {
            // At rest: the cache holds exactly the accessors still held, one
            // per row, each the one its row hands out.
            handoff.wait_drained();
            size_t live = 0;
            std::vector<const Table*> seen;
            for (auto& [id, s] : kept) {
                size_t r = row_of(id);
                if (r == npos) {
                    EXPECT_FALSE(s->is_attached());
                    continue;
                }
                ASSERT_TRUE(s->is_attached());
                EXPECT_EQ(table->get_subtable_accessor(1, r), s);
                if (std::find(seen.begin(), seen.end(), s.get()) == seen.end()) {
                    seen.push_back(s.get());
                    ++live;
                }
            }
            ASSERT_EQ(num_cached(), live) << "step " << step;
            // The column counts its table once while it caches anything.
            EXPECT_EQ(owner->get_ref_count(), start_count + (live != 0 ? 1 : 0));
        }
    }

    kept.clear();
    handoff.close();
    for (std::thread& t : droppers)
        t.join();
    EXPECT_EQ(num_cached(), 0u);
    EXPECT_EQ(owner->get_ref_count(), start_count);
}

TEST(SubtableColumnThreads, OtherThreadsDropTheLastReferencesWhileRowsChange)
{
    run_droppers_against_row_changes(false);
}

TEST(SubtableColumnThreads, MixedSubtablesToo)
{
    run_droppers_against_row_changes(true);
}

} // namespace
} // namespace tessel
