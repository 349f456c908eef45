#include <tessel/link_map.hpp>

#include <tessel/column_backlink.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {

namespace {

// Whether a list's entry names a row of its target. One that does not is
// handed on as no row, and marks: the query that walked it refuses.
bool is_target_row(const Table& target, size_t row_ndx, Allocator& alloc) noexcept
{
    if (TESSEL_LIKELY(row_ndx < target.size()))
        return true;
    alloc.note_damage();
    return false;
}

// Calls f(target row) for each entry of a link list in order that names a
// row of the target. A list within one leaf, the common case, is read
// through an accessor on the stack, so a walk allocates nothing.
template <class F>
void for_each_list_entry(const LinkListColumn& links, size_t row_ndx, F&& f)
{
    // Through the read layer: a list it reads as none (marked) has no entries.
    ref_type ref = links.get_child_ref(row_ndx);
    if (ref == 0)
        return;
    Allocator& alloc = links.get_alloc();
    const Table& target = links.get_target_table();
    Array leaf(alloc);
    leaf.init_from_ref(ref);
    Array::check_role(alloc, leaf.get_mem(), node_role::int_tree);
    if (!leaf.is_inner_bptree_node()) {
        size_t n = leaf.size();
        for (size_t i = 0; i < n; ++i) {
            size_t entry = size_t(leaf.get(i));
            if (is_target_row(target, entry, alloc) && !f(entry))
                return;
        }
        return;
    }
    IntegerColumn list(alloc, ref);
    size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
        size_t entry = size_t(list.get(i));
        if (is_target_row(target, entry, alloc) && !f(entry))
            return;
    }
}

} // namespace

LinkMap::LinkMap(const Table* base_table, std::vector<size_t> column_ndxs)
    : m_column_indexes(std::move(column_ndxs))
{
    set_base_table(base_table);
}

LinkMap::LinkMap(const LinkMap& other, QueryNodeHandoverPatches* patches)
    : LinkMap(other)
{
    if (!patches || !other.is_bound())
        return;
    // Only indexes cross to the other transaction; the columns' current
    // ones, so that a column that moved within its table is still found.
    for (size_t i = 0; i < m_accessors.size(); ++i) {
        size_t column_ndx = m_accessors[i]->get_column_index();
        TESSEL_ASSERT_3(column_ndx, <, m_tables[i]->get_spec().get_column_count());
        m_column_indexes[i] = column_ndx;
    }
    m_tables.clear();
    m_accessors.clear();
    m_accessor_ids.clear();
}

void LinkMap::set_base_table(const Table* base_table)
{
    Table* table = const_cast<Table*>(base_table);
    if (m_tables.empty() ? table == nullptr : table == m_tables.front())
        return;
    m_tables.clear();
    m_accessors.clear();
    m_accessor_ids.clear();
    m_column_types.clear();
    m_only_unary_links = true;
    if (!table)
        return;
    m_tables.push_back(table);
    for (size_t column_ndx : m_column_indexes) {
        Table& t = *m_tables.back();
        TESSEL_ASSERT_3(column_ndx, <, t.get_spec().get_column_count());
        ColumnType type = t.get_real_column_type(column_ndx);
        m_column_types.push_back(type);
        switch (type) {
            case col_type_Link: {
                LinkColumn& links = t.get_column_link(column_ndx);
                m_accessors.push_back(&links);
                m_tables.push_back(&links.get_target_table());
                break;
            }
            case col_type_LinkList: {
                LinkListColumn& links = t.get_column_link_list(column_ndx);
                m_accessors.push_back(&links);
                m_tables.push_back(&links.get_target_table());
                m_only_unary_links = false;
                break;
            }
            case col_type_BackLink: {
                BacklinkColumn& backlinks = t.get_column_backlink(column_ndx);
                m_accessors.push_back(&backlinks);
                m_tables.push_back(&backlinks.get_origin_table());
                m_only_unary_links = false;
                break;
            }
            default:
                TESSEL_ASSERT_EX(false, int(type));
        }
        m_accessor_ids.push_back(m_accessors.back()->get_accessor_id());
    }
}

bool LinkMap::accessor_in_table(const Table& table, const ColumnBase* column, uint64_t accessor_id,
                                size_t column_ndx) noexcept
{
    if (!table.is_attached() || table.is_degenerate())
        return false;
    size_t num_columns = table.get_spec().get_column_count();
    auto holds = [&](size_t ndx) {
        const ColumnBase* slot = table.column_accessor_at(ndx);
        return slot && slot == column && slot->get_accessor_id() == accessor_id;
    };
    if (column_ndx < num_columns && holds(column_ndx))
        return true;
    for (size_t i = 0; i < num_columns; ++i) {
        if (holds(i))
            return true;
    }
    return false;
}

void LinkMap::verify_columns() const
{
    TESSEL_ASSERT(is_bound());
    for (size_t i = 0; i < m_accessors.size(); ++i) {
        if (!accessor_in_table(*m_tables[i], m_accessors[i], m_accessor_ids[i], m_column_indexes[i]))
            throw LogicError(LogicError::column_does_not_exist);
    }
}

namespace {

// A list or backlink step of a walk with entries still to follow. A list of
// one leaf is read in place, entry by entry; a longer one is read once into
// `entries`.
struct WalkFrame {
    size_t step = 0;
    size_t row = 0;
    size_t next = 0;
    size_t count = 0;
    ref_type leaf_ref = 0;
    std::vector<size_t> entries;
};

// The frames of one walk: the first few on the stack, so that a walk of a
// short path allocates nothing.
class WalkStack {
public:
    bool empty() const noexcept
    {
        return m_size == 0;
    }
    WalkFrame& push()
    {
        if (m_size >= m_inline.size() && m_more.size() < m_size + 1 - m_inline.size())
            m_more.emplace_back();
        WalkFrame& frame = at(m_size++);
        frame.next = 0;
        frame.leaf_ref = 0;
        frame.entries.clear();
        return frame;
    }
    void pop() noexcept
    {
        --m_size;
    }
    WalkFrame& top() noexcept
    {
        return at(m_size - 1);
    }

private:
    std::array<WalkFrame, 4> m_inline;
    std::vector<WalkFrame> m_more;
    size_t m_size = 0;

    WalkFrame& at(size_t i) noexcept
    {
        return i < m_inline.size() ? m_inline[i] : m_more[i - m_inline.size()];
    }
};

} // namespace

void LinkMap::map_links(size_t step, size_t row_ndx, LinkMapFunction& function) const
{
    // Depth first in cell order, with the pending list entries on an explicit
    // stack: a path may have any number of steps. A false from the function
    // ends the list of the last step it was reading.
    TESSEL_ASSERT_3(step, <, m_accessors.size());
    const size_t last = m_accessors.size() - 1;
    WalkStack stack;
    for (;;) {
        // Down from (step, row_ndx) as far as single links lead; a list or
        // backlink step before the last leaves a frame.
        for (;;) {
            if (m_column_types[step] == col_type_Link) {
                size_t target = static_cast<const LinkColumn&>(*m_accessors[step]).get_link(row_ndx);
                if (target == npos)
                    break;
                if (step == last) {
                    function.consume(target);
                    break;
                }
                ++step;
                row_ndx = target;
                continue;
            }
            if (m_column_types[step] == col_type_LinkList) {
                const auto& links = static_cast<const LinkListColumn&>(*m_accessors[step]);
                if (step == last) {
                    // The list is read in place: a walk changes nothing, so it
                    // needs no shared list accessor.
                    for_each_list_entry(links, row_ndx, [&](size_t target) {
                        return function.consume(target);
                    });
                    break;
                }
                ref_type ref = links.get_child_ref(row_ndx);
                if (ref == 0)
                    break;
                WalkFrame& frame = stack.push();
                frame.step = step;
                frame.row = row_ndx;
                Array leaf(links.get_alloc());
                leaf.init_from_ref(ref);
                Array::check_role(links.get_alloc(), leaf.get_mem(), node_role::int_tree);
                if (!leaf.is_inner_bptree_node()) {
                    frame.leaf_ref = ref;
                    frame.count = leaf.size();
                }
                else {
                    for_each_list_entry(links, row_ndx, [&](size_t target) {
                        frame.entries.push_back(target);
                        return true;
                    });
                    frame.count = frame.entries.size();
                }
                break;
            }
            TESSEL_ASSERT_EX(m_column_types[step] == col_type_BackLink, int(m_column_types[step]));
            const auto& backlinks = static_cast<const BacklinkColumn&>(*m_accessors[step]);
            size_t n = backlinks.get_backlink_count(row_ndx);
            if (step == last) {
                for (size_t i = 0; i < n; ++i) {
                    if (!function.consume(backlinks.get_backlink(row_ndx, i)))
                        break;
                }
                break;
            }
            WalkFrame& frame = stack.push();
            frame.step = step;
            frame.row = row_ndx;
            frame.count = n;
            break;
        }

        // On to the next entry of the innermost frame that has one.
        for (;;) {
            if (stack.empty())
                return;
            WalkFrame& frame = stack.top();
            if (frame.next == frame.count) {
                stack.pop();
                continue;
            }
            size_t i = frame.next++;
            if (m_column_types[frame.step] == col_type_BackLink) {
                row_ndx = static_cast<const BacklinkColumn&>(*m_accessors[frame.step]).get_backlink(frame.row, i);
            }
            else if (frame.leaf_ref != 0) {
                Allocator& alloc = m_accessors[frame.step]->get_alloc();
                Array leaf(alloc);
                leaf.init_from_ref(frame.leaf_ref);
                row_ndx = size_t(leaf.get(i));
                if (!is_target_row(*m_tables[frame.step + 1], row_ndx, alloc))
                    continue;
            }
            else {
                row_ndx = frame.entries[i];
            }
            step = frame.step + 1;
            break;
        }
    }
}

std::vector<size_t> LinkMap::reached_rows(size_t row_ndx) const
{
    std::vector<size_t> rows;
    reached_rows(row_ndx, rows);
    return rows;
}

void LinkMap::reached_rows(size_t row_ndx, std::vector<size_t>& rows) const
{
    rows.clear();
    MakeLinkVector collect(rows);
    map_links(0, row_ndx, collect);
}

size_t LinkMap::unary_target(size_t row_ndx) const
{
    TESSEL_ASSERT(m_only_unary_links);
    UnaryLinkResult result;
    map_links(0, row_ndx, result);
    return result.m_row;
}

std::vector<size_t> LinkMap::origin_rows(size_t target_row_ndx, size_t step) const
{
    // From the last step back to `step`, in a loop: a path may have any
    // number of steps.
    std::vector<size_t> next = {target_row_ndx};
    for (size_t s = m_accessors.size(); s > step; --s)
        next = origin_rows_of_step(s - 1, next);
    return next;
}

std::vector<size_t> LinkMap::origin_rows_of_step(size_t step, const std::vector<size_t>& next) const
{
    const Table& table = *m_tables[step];
    size_t column_ndx = m_column_indexes[step];
    std::vector<size_t> result;
    if (m_column_types[step] == col_type_BackLink) {
        // The rows this table reaches through its backlinks are the rows that
        // link to it: from each next row, follow the forward column.
        Group* group = table.get_parent_group();
        if (!group || !group->is_attached())
            throw LogicError(LogicError::detached_accessor);
        const auto& backlinks = static_cast<const BacklinkColumn&>(*m_accessors[step]);
        TableRef origin(&backlinks.get_origin_table());
        size_t forward_ndx = backlinks.get_origin_column_index();
        TESSEL_ASSERT_3(forward_ndx, <, origin->get_spec().get_column_count());
        ColumnType forward_type = origin->get_real_column_type(forward_ndx);
        if (forward_type == col_type_Link) {
            for (size_t x : next) {
                size_t target = origin->get_link(forward_ndx, x);
                if (target != npos)
                    result.push_back(target);
            }
        }
        else {
            TESSEL_ASSERT_EX(forward_type == col_type_LinkList, int(forward_type));
            const auto& links = static_cast<const LinkListColumn&>(origin->get_column_base(forward_ndx));
            for (size_t x : next) {
                for_each_list_entry(links, x, [&](size_t target) {
                    result.push_back(target);
                    return true;
                });
            }
        }
        return result;
    }
    const Table& next_table = *m_tables[step + 1];
    for (size_t x : next) {
        size_t n = next_table.get_backlink_count(x, table, column_ndx);
        for (size_t i = 0; i < n; ++i)
            result.push_back(next_table.get_backlink(x, table, column_ndx, i));
    }
    return result;
}

std::string LinkMap::description(const util::serializer::DescriptionContext& context) const
{
    TESSEL_ASSERT(!m_tables.empty());
    std::string text;
    for (size_t i = 0; i < m_column_indexes.size(); ++i) {
        if (i > 0)
            text += util::serializer::value_separator;
        TableRef table(m_tables[i]);
        // A column inserted before a step moves its accessor, not the stored
        // index: the text names the column the walk follows.
        size_t column_ndx = m_column_indexes[i];
        if (i < m_accessors.size() && accessor_in_table(*table, m_accessors[i], m_accessor_ids[i], column_ndx))
            column_ndx = m_accessors[i]->get_column_index();
        text += context.get_column_name(*table, column_ndx);
    }
    return text;
}

} // namespace tessel
