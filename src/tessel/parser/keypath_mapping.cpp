/*
 * Resolves key-path text one element at a time into table and column steps, and turns a run of
 * such steps into links pending on a table. The aliases sit in a hash map keyed by table accessor
 * and name. resolve_next_step() edits the caller's path and index in place, so one call leaves
 * them ready for the next; apply_link_chain() works on the collected steps.
 */
#include <tessel/parser/keypath_mapping.hpp>

#include <tessel/parser/parser_utils.hpp>
#include <tessel/table.hpp>
#include <tessel/util/to_string.hpp>

#include <functional>

namespace tessel::parser {

namespace {

// "@links" in any case of its letters, the "@" exact.
bool is_links_keyword(const std::string& element) noexcept
{
    static constexpr char letters[] = "links";
    if (element.size() != 6 || element[0] != '@')
        return false;
    for (size_t i = 0; i < 5; ++i) {
        char c = element[i + 1];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != letters[i])
            return false;
    }
    return true;
}

} // namespace

// Tables and names that join to the same text, such as "ab" with "c" and "a" with "bc", share a
// hash, and KeyEqual tells them apart. A table must keep its name while it has aliases here, or
// lookups would hash to something else.
size_t KeyPathAliasMap::KeyHash::operator()(const Key& key) const
{
    std::string text;
    if (key.table) {
        StringData table_name = key.table->get_name();
        text.assign(table_name.data(), table_name.size());
    }
    text += key.name;
    return std::hash<std::string>()(text);
}

KeyPathAliasMap::KeyPathAliasMap()
{
    m_mapping.max_load_factor(1.0f);
}

bool KeyPathAliasMap::add_alias(TableRef table, std::string name, std::string alias)
{
    // emplace() changes nothing when the key is present; the operand holder relies on the false to
    // refuse a subquery variable already in use.
    return m_mapping.emplace(Key{std::move(table), std::move(name)}, std::move(alias)).second;
}

void KeyPathAliasMap::remove_alias(TableRef table, std::string name)
{
    m_mapping.erase(Key{std::move(table), std::move(name)});
}

bool KeyPathAliasMap::has_alias(TableRef table, const std::string& name) const
{
    return m_mapping.count(Key{std::move(table), name}) != 0;
}

KeyPathStep KeyPathAliasMap::resolve_next_step(const TableRef& table, std::vector<std::string>& path,
                                               size_t& index) const
{
    TESSEL_ASSERT(index < path.size());
    auto found = m_mapping.find(Key{table, path[index]});
    if (found != m_mapping.end()) {
        std::vector<std::string> parts = split_key_path(found->second);
        // An empty alias just drops its element: {"$x", "price"} becomes {"price"}. As the last
        // element it would leave path[index] past the end.
        if (parts.empty() && index + 1 == path.size()) {
            // A subquery variable written alone names no property at all.
            throw std::logic_error(util::format("No property '%1' on object of type '%2'", path[index],
                                                printable_table_name(*table)));
        }
        auto at = path.erase(path.begin() + std::ptrdiff_t(index));
        path.insert(at, std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    }

    // Taken only after the splice, which may move the strings. The new element is not looked up
    // again, so an alias that names itself cannot loop.
    const std::string& element = path[index];
    if (is_links_keyword(element)) {
        if (index + 1 == path.size()) {
            ++index;
            return KeyPathStep{table, npos, type_LinkList, false};
        }
        if (index + 2 >= path.size())
            throw std::logic_error("'@links' must be proceeded by type name and a property name");
        const std::string& class_name = path[index + 1];
        const std::string& property = path[index + 2];
        std::string origin_name = m_backlink_class_prefix + class_name;
        auto origin = table->find_backlink_column_by_names(origin_name, property);
        if (!origin) {
            throw std::logic_error(util::format("No property '%1' found in type '%2' which links to type '%3'",
                                                property, strip_class_prefix(class_name),
                                                printable_table_name(*table)));
        }
        if (!m_allow_backlinks) {
            throw BacklinksRestrictedError(
                util::format("Querying over backlinks is disabled but backlinks were found in the inverse "
                             "relationship of property '%1' on type '%2'",
                             property, strip_class_prefix(class_name)));
        }
        index += 3;
        return KeyPathStep{std::move(origin->first), origin->second, type_LinkList, true};
    }

    size_t col_ndx = table->get_column_index(element);
    if (col_ndx == npos) {
        throw std::logic_error(
            util::format("No property '%1' on object of type '%2'", element, printable_table_name(*table)));
    }
    ++index;
    return KeyPathStep{table, col_ndx, table->get_column_type(col_ndx), false};
}

Table* apply_link_chain(TableRef& table, const std::vector<KeyPathStep>& steps)
{
    // Built aside, so that a failure leaves the table's chain as it was.
    std::vector<size_t> chain = table->m_pending_links;
    // Written as i + 1 so that an empty list of steps does not wrap around. Of three steps the
    // first two are appended; with one or none the chain stays as it is.
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        const KeyPathStep& step = steps[i];
        size_t link = step.col_ndx;
        if (step.is_backlink) {
            // The backlink column, in the table reached so far, that mirrors
            // the origin's link column.
            Table* reached = table->follow_link_path(chain);
            // A backlink step's col_ndx counts in the origin table, so it cannot go into the chain
            // directly; the lookup needs the table that the links pushed so far lead to.
            link = reached->get_spec().find_backlink_column(step.table->get_group_level_index(), step.col_ndx);
        }
        chain.push_back(link);
    }
    table->m_pending_links = std::move(chain);
    return table.get();
}

} // namespace tessel::parser
