#include <tessel/link_map.hpp>

#include <tessel/column_backlink.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {

LinkMap::LinkMap(Table* base_table, std::vector<size_t> column_ndxs)
    : m_column_indexes(std::move(column_ndxs))
{
    set_base_table(base_table);
}

void LinkMap::set_base_table(Table* table)
{
    if (m_tables.empty() ? table == nullptr : table == m_tables.front())
        return;
    m_tables.clear();
    m_accessors.clear();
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
    }
}

std::string LinkMap::description(const util::serializer::DescriptionContext& context) const
{
    TESSEL_ASSERT(!m_tables.empty());
    std::string text;
    for (size_t i = 0; i < m_column_indexes.size(); ++i) {
        if (i > 0)
            text += util::serializer::value_separator;
        TableRef table(m_tables[i]);
        text += context.get_column_name(*table, m_column_indexes[i]);
    }
    return text;
}

} // namespace tessel
