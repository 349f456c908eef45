// The descriptors that refine a table view after each fill: sorts and
// distincts over column paths, limits, and includes that only record backlink
// paths for their callers; the chain that owns them in order; and the row
// comparison a sort or distinct makes.
#ifndef TESSEL_SORT_DESCRIPTOR_HPP
#define TESSEL_SORT_DESCRIPTOR_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/alloc.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

class ColumnBase;
class Table;

enum DescriptorKind : int32_t {
    kind_Sort = 0,
    kind_Distinct = 1,
    kind_Limit = 2,
    kind_Include = 3,
};

// An include path that does not lead through backlinks as it must.
class InvalidPathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The working element while a chain is applied: a listed row and its place
// in the current order.
struct RowIndexPair {
    size_t row;
    size_t position;
};

// The comparison of two listed rows over the column paths of one sort or
// distinct. Link chains are followed once per row when it is made, never in a
// comparison. Lives for one application of a chain; one thread.
class ColumnSorter {
public:
    ColumnSorter() = default;
    ColumnSorter(const ColumnSorter&) = default;
    ColumnSorter(ColumnSorter&&) = default;
    ColumnSorter& operator=(const ColumnSorter&) = default;
    ColumnSorter& operator=(ColumnSorter&&) = default;
    // Leaves its key lists to the next sorter of the thread.
    ~ColumnSorter();
    // Every path holds at least one column; every column but the last is a
    // single-link column. rows gives the rows to translate, by position.
    ColumnSorter(const std::vector<std::vector<const ColumnBase*>>& columns, const std::vector<bool>& ascending,
                 const std::vector<RowIndexPair>& rows);

    // a orders before b. Rows whose link chain breaks order after complete
    // ones ascending, before them descending; equal rows order by position
    // when total_order is set.
    bool operator()(RowIndexPair a, RowIndexPair b, bool total_order = true) const;

    // Sorts pairs by operator() with total order. A first key of a column
    // type with a flat copy (integers, floats, doubles, timestamps, strings)
    // orders by a radix sort over numbers in its order instead; comparisons
    // are left for the rows those numbers cannot tell apart.
    void sort(std::vector<RowIndexPair>& pairs) const;

    // Some path's link chain breaks for this row.
    bool has_broken_link(const RowIndexPair& pair) const noexcept;
    // Some path runs through a link.
    bool has_links() const noexcept;

private:
    // How an entry's keys are held: read once into a flat list by position,
    // or, for the column types without one, read through the column in
    // every comparison.
    // Timestamps keep their seconds in ints and nulls, and compare through
    // the column.
    enum class Keys : uint8_t { column, integer, nullable_integer, float_value, double_value, string, timestamp };
    struct Entry {
        // Both indexed by position; empty for a path of one column.
        std::vector<bool> null_links;
        std::vector<size_t> translated_rows;
        const ColumnBase* column = nullptr;
        bool ascending = true;
        Keys keys = Keys::column;
        // The keys by position, one list for the entry's kind; nulls marks
        // the null integers.
        std::vector<int64_t> ints;
        std::vector<uint8_t> nulls;
        std::vector<float> floats;
        std::vector<double> doubles;
        std::vector<StringData> strings;
        // What the non-null strings read share: their first shared_bytes
        // bytes, all ASCII; and, when only ASCII bytes follow within a
        // few, which (bit c % 64 of word c / 64 for byte c).
        size_t shared_bytes = 0;
        bool ascii_follows = false;
        uint64_t following[2] = {0, 0};
    };
    std::vector<Entry> m_columns;

    void read_keys(Entry& entry, const std::vector<RowIndexPair>& rows, size_t num_positions);
    // The first entry's keys of pairs as unsigned numbers in sort order,
    // direction included, less their least; false when they do not fit.
    // Sets span to the greatest number.
    bool radix_keys(const std::vector<RowIndexPair>& pairs, uint64_t* keys, uint64_t& span) const;
    // Whether rows with the first key's number at pos may still differ in
    // the first key.
    bool key_is_partial(size_t pos) const noexcept;
    // compare_values of the entry's column for the rows at two positions.
    int compare(const Entry& entry, size_t pos_a, size_t row_a, size_t pos_b, size_t row_b) const noexcept;
    // operator() from the entry at first on.
    bool less_from(size_t first, RowIndexPair a, RowIndexPair b, bool total_order) const;
};

// One step of a path as a hand-over names it: the column within its own
// table, and for an include backlink step the origin table's group index.
struct DescriptorHandoverColumn {
    size_t column_ndx = npos;
    size_t table_ndx = npos;
    bool is_backlink = false;
};

// A descriptor as it crosses to another transaction of the process.
struct DescriptorHandoverRecord {
    int32_t kind = kind_Sort;
    std::vector<std::vector<DescriptorHandoverColumn>> columns;
    std::vector<bool> ascending;
    size_t limit = 0;
};

// Owned by a chain (or by whoever made it); it names column accessors of the
// transaction it was made in and is used only there, by its thread.
class BaseDescriptor {
public:
    virtual ~BaseDescriptor() noexcept = default;
    virtual bool is_valid() const noexcept = 0;
    // The descriptor as query text, column names looked up from the table.
    virtual std::string get_description(const Table& table) const = 0;
    virtual std::unique_ptr<BaseDescriptor> clone() const = 0;
    virtual DescriptorHandoverRecord export_for_handover() const = 0;
    virtual DescriptorKind get_kind() const noexcept = 0;

protected:
    BaseDescriptor() = default;
    BaseDescriptor(const BaseDescriptor&) = default;
    BaseDescriptor& operator=(const BaseDescriptor&) = default;
};

// The distinct descriptor, and the base of sorts and includes: a list of
// column paths starting at one table.
class ColumnsDescriptor : public BaseDescriptor {
public:
    ColumnsDescriptor() = default;
    // Each path follows single links to its last column, which may be of any
    // type. Throws LogicError detached_accessor for a detached table,
    // column_index_out_of_range for an index past a table's columns and
    // data_type_mismatch for a column that is not a single link before the
    // end of a path. A degenerate table gives an invalid descriptor.
    ColumnsDescriptor(const Table& table, std::vector<std::vector<size_t>> column_ndxs);

    bool is_valid() const noexcept override
    {
        return !m_columns.empty();
    }
    std::string get_description(const Table& table) const override;
    std::unique_ptr<BaseDescriptor> clone() const override;
    DescriptorHandoverRecord export_for_handover() const override;
    DescriptorKind get_kind() const noexcept override
    {
        return kind_Distinct;
    }
    // Every path ascending.
    virtual ColumnSorter make_sorter(const std::vector<RowIndexPair>& rows) const;

    size_t get_num_paths() const noexcept
    {
        return m_columns.size();
    }
    const std::vector<std::vector<const ColumnBase*>>& get_column_paths() const noexcept
    {
        return m_columns;
    }

protected:
    std::vector<std::vector<const ColumnBase*>> m_columns;

    // The column indexes of the path, read from the accessors.
    std::string describe_path(const Table& table, const std::vector<const ColumnBase*>& path) const;
};

class SortDescriptor : public ColumnsDescriptor {
public:
    SortDescriptor() = default;
    // ascending: empty for every path ascending, else one flag per path.
    SortDescriptor(const Table& table, std::vector<std::vector<size_t>> column_ndxs,
                   std::vector<bool> ascending = {});

    std::string get_description(const Table& table) const override;
    std::unique_ptr<BaseDescriptor> clone() const override;
    DescriptorHandoverRecord export_for_handover() const override;
    DescriptorKind get_kind() const noexcept override
    {
        return kind_Sort;
    }
    ColumnSorter make_sorter(const std::vector<RowIndexPair>& rows) const override;

    bool is_ascending(size_t path_ndx) const noexcept
    {
        return m_ascending[path_ndx];
    }
    // The other sort's paths come first: it becomes the primary order and
    // this one breaks its ties.
    void merge_with(SortDescriptor&& other);

private:
    std::vector<bool> m_ascending;
};

class LimitDescriptor : public BaseDescriptor {
public:
    explicit LimitDescriptor(size_t limit) noexcept
        : m_limit(limit)
    {
    }

    bool is_valid() const noexcept override
    {
        return true;
    }
    std::string get_description(const Table& table) const override;
    std::unique_ptr<BaseDescriptor> clone() const override;
    DescriptorHandoverRecord export_for_handover() const override;
    DescriptorKind get_kind() const noexcept override
    {
        return kind_Limit;
    }

    size_t get_limit() const noexcept
    {
        return m_limit;
    }

private:
    uint64_t m_limit;
};

// One step of an include path: a forward step names a link or link-list
// column of the table reached so far; a backlink step names the link or
// link-list column of origin_table whose links point at that table.
struct IncludePathStep {
    size_t column_ndx;
    TableRef origin_table;
};

// The backlink paths a subscription also wants; they change no rows.
class IncludeDescriptor : public ColumnsDescriptor {
public:
    IncludeDescriptor() = default;
    // Throws InvalidPathError for a path that does not end in a backlink
    // step or whose steps do not connect, and the LogicErrors of the
    // distinct descriptor.
    IncludeDescriptor(const Table& table, const std::vector<std::vector<IncludePathStep>>& paths);

    std::string get_description(const Table& table) const override;
    std::unique_ptr<BaseDescriptor> clone() const override;
    DescriptorHandoverRecord export_for_handover() const override;
    DescriptorKind get_kind() const noexcept override
    {
        return kind_Include;
    }

    // Takes the other include's paths after this one's.
    void append(const IncludeDescriptor& other);
    // Per path and step: the origin table of a backlink step, null for a
    // forward step.
    const std::vector<std::vector<TableRef>>& get_backlink_sources() const noexcept
    {
        return m_backlink_sources;
    }

private:
    std::vector<std::vector<TableRef>> m_backlink_sources;
};

// The ordered, owning list of descriptors applied to a view after each fill.
// A copy clones every descriptor. One thread, that of its transaction.
class ViewDescriptorChain {
public:
    // Absent when there is nothing to hand over.
    using HandoverPatch = std::unique_ptr<std::vector<DescriptorHandoverRecord>>;

    ViewDescriptorChain() = default;
    ViewDescriptorChain(const ViewDescriptorChain& other);
    ViewDescriptorChain(ViewDescriptorChain&&) noexcept = default;
    ViewDescriptorChain& operator=(const ViewDescriptorChain& other);
    ViewDescriptorChain& operator=(ViewDescriptorChain&&) noexcept = default;
    ~ViewDescriptorChain() noexcept = default;

    void copy_from(const ViewDescriptorChain& other)
    {
        *this = other;
    }

    // Invalid descriptors are ignored. A sort directly after a sort merges
    // into it; nothing else merges.
    void append_sort(const SortDescriptor& sort);
    void append_distinct(const ColumnsDescriptor& distinct);
    void append_limit(const LimitDescriptor& limit);
    void append_include(const IncludeDescriptor& include);

    size_t size() const noexcept
    {
        return m_descriptors.size();
    }
    bool is_empty() const noexcept
    {
        return m_descriptors.empty();
    }
    bool is_limit_at(size_t index) const noexcept;
    DescriptorKind get_kind_at(size_t index) const noexcept;
    // Throws std::out_of_range past the end.
    const BaseDescriptor* operator[](size_t index) const;

    bool will_apply_sort() const noexcept;
    bool will_apply_distinct() const noexcept;
    bool will_apply_limit() const noexcept;
    bool will_apply_include() const noexcept;
    // The smallest limit anywhere in the chain; none without limits.
    util::Optional<size_t> get_min_limit() const noexcept;
    // Every include path of the chain, in chain order.
    IncludeDescriptor merged_include() const;

    // The descriptions of the descriptors joined by one space.
    std::string get_description(const Table& table) const;

    // Leaves the patch absent for an empty chain.
    void export_for_handover(HandoverPatch& patch) const;
    // Builds the chain again on the table, with every check of the
    // constructors; consumes the patch.
    static ViewDescriptorChain create_from_handover(HandoverPatch& patch, Table& table);

private:
    std::vector<std::unique_ptr<BaseDescriptor>> m_descriptors;

    bool will_apply(DescriptorKind kind) const noexcept;
};

} // namespace tessel

#endif // TESSEL_SORT_DESCRIPTOR_HPP
