// A link or link-list column paired by hand with a backlink column, outside
// any group: the origin and target tables are free-standing and only lend
// the columns what they read of them (the owner, the target's row count).
#ifndef TESSEL_TEST_SUPPORT_LINK_COLUMNS_HPP
#define TESSEL_TEST_SUPPORT_LINK_COLUMNS_HPP

#include <memory>
#include <string>
#include <vector>

#include <tessel/column_backlink.hpp>
#include <tessel/table.hpp>

namespace tessel::test {

// One thread. The link column's cells start null (or empty), as do the
// backlink column's; the target table has as many rows as the backlink
// column, with nothing in them.
template <class LinkCol>
struct PairedLinkColumns {
    DefaultAllocator alloc;
    TableRef origin;
    TableRef target;
    std::unique_ptr<LinkCol> links;
    std::unique_ptr<BacklinkColumn> backlinks;

    PairedLinkColumns(size_t origin_rows, size_t target_rows, bool weak)
        : origin(Table::create(alloc))
        , target(Table::create(alloc))
    {
        target->add_column(type_Int, "v");
        target->add_empty_row(target_rows);
        Array::Type leaf_type = std::is_same_v<LinkCol, LinkColumn> ? Array::type_Normal : Array::type_HasRefs;
        links = std::make_unique<LinkCol>(alloc, IntegerColumn::create(alloc, leaf_type, origin_rows), origin.get(), 0);
        backlinks = std::make_unique<BacklinkColumn>(
            alloc, IntegerColumn::create(alloc, Array::type_HasRefs, target_rows), 1);
        links->set_weak_links(weak);
        links->set_target_table(*target);
        links->set_backlink_column(*backlinks);
        backlinks->set_origin_table(*origin);
        backlinks->set_origin_column(*links);
    }
    ~PairedLinkColumns()
    {
        // The link column's destructor detaches its cached accessors; the
        // nodes go first.
        links->destroy();
        backlinks->destroy();
        links.reset();
        backlinks.reset();
    }

    // The origins of a target row, in backlink order.
    std::vector<size_t> origins(size_t target_row) const
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < backlinks->get_backlink_count(target_row); ++i)
            out.push_back(backlinks->get_backlink(target_row, i));
        return out;
    }
    // Every backlink cell's origins, "-" for none: "0:- 1:3,3 2:-".
    std::string all_origins() const
    {
        std::string s;
        for (size_t r = 0; r < backlinks->size(); ++r) {
            s += (r ? " " : "") + std::to_string(r) + ":";
            std::vector<size_t> o = origins(r);
            if (o.empty())
                s += "-";
            for (size_t i = 0; i < o.size(); ++i)
                s += (i ? "," : "") + std::to_string(o[i]);
        }
        return s;
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_LINK_COLUMNS_HPP
