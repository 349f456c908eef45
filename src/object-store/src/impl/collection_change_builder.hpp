#ifndef TESSEL_OBJECT_STORE_COLLECTION_CHANGE_BUILDER_HPP
#define TESSEL_OBJECT_STORE_COLLECTION_CHANGE_BUILDER_HPP

#include <index_set.hpp>

#include <tessel/util/optional.hpp>

#include <functional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tessel {

// How a collection changed between two deliveries to a callback: old
// positions deleted, new positions inserted, rows modified and moved, and
// the rows changed per column. A plain value.
struct CollectionChangeSet {
    struct Move {
        size_t from; // old position
        size_t to;   // new position
        bool operator==(const Move& other) const noexcept
        {
            return from == other.from && to == other.to;
        }
    };

    IndexSet deletions;
    IndexSet insertions;
    // By current position while building, by old position once finished.
    IndexSet modifications;
    // Once finished: the modified rows by new position, insertions left out.
    IndexSet modifications_new;
    // Every move's from is also a deletion and its to an insertion.
    std::vector<Move> moves;
    // Per column number: new positions of the rows changed in that column.
    std::vector<IndexSet> columns;

    // The columns are not looked at.
    bool empty() const noexcept
    {
        return deletions.empty() && insertions.empty() && modifications.empty() && modifications_new.empty() &&
               moves.empty();
    }
};

namespace _impl {

// Which rows of a collection's table count as changed. For a table that links
// nowhere that is its own set of modified rows, which a whole row list is
// checked against in one merge; rows whose links lead to other changed rows
// need a function. A set is held by reference and must outlive the check.
// One thread.
class RowChangeCheck {
public:
    // No row changed.
    RowChangeCheck() = default;
    // The rows the function accepts; an empty function throws
    // std::bad_function_call when asked.
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F&, size_t> &&
                                                !std::is_same_v<std::decay_t<F>, RowChangeCheck>>>
    RowChangeCheck(F&& f)
        : m_function(std::forward<F>(f))
        , m_asks_function(true)
    {
    }
    // The rows of the set.
    static RowChangeCheck rows_in(const IndexSet& rows) noexcept
    {
        RowChangeCheck check;
        check.m_rows = &rows;
        return check;
    }

    bool operator()(size_t row) const
    {
        if (m_asks_function)
            return m_function(row);
        return m_rows && m_rows->contains(row);
    }
    // The set the rows are checked against, or null when a function decides.
    const IndexSet* rows() const noexcept
    {
        return m_asks_function ? nullptr : m_rows;
    }
    bool asks_function() const noexcept
    {
        return m_asks_function;
    }

private:
    std::function<bool(size_t)> m_function;
    const IndexSet* m_rows = nullptr;
    bool m_asks_function = false;
};

// A change set under construction: fed one operation at a time, its sets
// always describe the whole change from the old collection to the current
// one, so builders of successive batches merge into one. A plain value,
// filled by one thread at a time; a moved-from builder is empty.
class CollectionChangeBuilder : public CollectionChangeSet {
public:
    // For rows moved by whole-table operations within one log: current
    // position -> old position. Empty outside a log.
    std::unordered_map<size_t, size_t> move_mapping;
    bool track_columns = true;

    CollectionChangeBuilder(IndexSet deletions = {}, IndexSet insertions = {}, IndexSet modifications = {},
                            std::vector<Move> moves = {});
    CollectionChangeBuilder(const CollectionChangeBuilder&) = default;
    CollectionChangeBuilder& operator=(const CollectionChangeBuilder&) = default;
    CollectionChangeBuilder(CollectionChangeBuilder&& other) noexcept;
    CollectionChangeBuilder& operator=(CollectionChangeBuilder&& other) noexcept;

    // The changes between two lists of row numbers: old_rows as mapped to the
    // new version (npos for a row deleted since), new_rows as they are now.
    // move_candidates, for lists in table order, names the rows that may have
    // moved; without it rows out of order are found by longest common runs.
    static CollectionChangeBuilder calculate(const std::vector<size_t>& old_rows,
                                             const std::vector<size_t>& new_rows,
                                             const RowChangeCheck& row_did_change,
                                             const util::Optional<IndexSet>& move_candidates = util::none);
    // The steps of the last calculate() on this thread that grow with the
    // reordering of sorted rows (rows and runs looked at): what a test of
    // its growth counts.
    static size_t last_calculation_steps() noexcept;
    // The same when the list holds the same rows in the same order as
    // before: only modifications, by position. Rows in ascending order (a
    // result in table order) are looked up per changed range of a set
    // rather than read through.
    static CollectionChangeBuilder calculate_unmoved(const std::vector<size_t>& rows,
                                                     const RowChangeCheck& row_did_change, bool ascending = false);

    // With track_moves false the caller does not follow the rows' order: only
    // the modifications and columns are kept up to date.
    void insert(size_t index, size_t count = 1, bool track_moves = true);
    void erase(size_t index);
    // old_size is the size just before, npos when unknown.
    void clear(size_t old_size);
    void move(size_t from, size_t to);
    // The row at row_ndx went away and the last row, at last_row, took its place.
    void move_over(size_t row_ndx, size_t last_row, bool track_moves = true);
    void swap(size_t ndx_1, size_t ndx_2, bool track_moves = true);
    // The row at old_ndx continues as the existing row at new_ndx.
    void change_row_index(size_t old_ndx, size_t new_ndx, bool track_moves = true);
    void modify(size_t index, size_t col = npos);
    void insert_column(size_t col);

    // End of one log: the move mapping becomes moves, sorted by from.
    void parse_complete();
    // Drops moves that land where the other changes put the row anyway.
    void clean_up_stale_moves();
    // Appends later's changes, whose old positions are this one's new ones;
    // later is left empty.
    void merge(CollectionChangeBuilder&& later);
    // The finished change set; the builder is left empty.
    CollectionChangeSet finalize();

private:
    // f on the modifications and, when tracked, on every column set.
    template <class F>
    void for_each_modification_set(F&& f);
    size_t add_old_position(size_t current);
};

} // namespace _impl
} // namespace tessel

#endif
