#include <tessel/sync/object.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::sync {

namespace {

constexpr std::string_view class_prefix = "class_";

} // namespace

bool has_object_ids(const Group&)
{
    return false;
}

TableRef create_table(Group& group, StringData name)
{
    return group.get_or_add_table(name);
}

TableRef create_table_with_primary_key(Group& group, StringData name, DataType pk_type, StringData pk_column_name,
                                       bool nullable)
{
    if (TableRef table = group.get_table(name))
        return table;

    const std::string_view table_name = name;
    if (table_name.compare(0, class_prefix.size(), class_prefix) != 0)
        TESSEL_TERMINATE("Only Object Store tables can have primary keys (must begin with 'class_').");

    TableRef table = group.add_table(name);
    table->add_column(pk_type, pk_column_name, nullable);
    table->add_search_index(0);

    TableRef pk_table = group.get_or_add_table("pk");
    if (pk_table->get_column_count() == 0) {
        pk_table->add_column(type_String, "pk_table");
        pk_table->add_column(type_String, "pk_property");
    }
    if (!pk_table->has_search_index(0))
        pk_table->add_search_index(0);

    const StringData object_type(table_name.substr(class_prefix.size()));
    size_t row = pk_table->find_first_string(0, object_type);
    if (row == npos) {
        row = pk_table->add_empty_row();
        row = pk_table->set_string_unique(0, row, object_type);
    }
    pk_table->set_string(1, row, pk_column_name);
    return table;
}

size_t create_object(TableInfoCache&, Table& table)
{
    return table.add_empty_row();
}

size_t create_object_with_primary_key(TableInfoCache&, Table& table, util::Optional<int64_t> key)
{
    return table.add_row_with_key(0, key);
}

size_t create_object_with_primary_key(TableInfoCache&, Table& table, StringData key)
{
    const size_t row = table.add_empty_row();
    if (key.is_null())
        table.set_null(0, row);
    else
        table.set_string(0, row, key);
    return row;
}

} // namespace tessel::sync
