// Key paths of query text against tables: the aliases from public property
// names to stored columns, the resolution of one key-path element into a
// column or backlink step, and the hand-over of a resolved path to a table's
// pending link chain.
#ifndef TESSEL_PARSER_KEYPATH_MAPPING_HPP
#define TESSEL_PARSER_KEYPATH_MAPPING_HPP

#include <tessel/data_type.hpp>
#include <tessel/table_ref.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessel::parser {

// One resolved element of a key path. For a column step, the table it was
// resolved on and its column; for a backlink step the origin table and the
// origin link column, typed LinkList. A trailing "@links" has column npos.
struct KeyPathStep {
    TableRef table;
    size_t col_ndx;
    DataType col_type;
    bool is_backlink;
};

// Key paths that would cross backlinks while the map forbids it.
class BacklinksRestrictedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The aliases of one query: (table accessor, name) to a key-path text. A
// value type, copied whole by each builder so that what a builder adds never
// reaches its caller. One thread.
class KeyPathAliasMap {
public:
    struct Key {
        TableRef table;
        std::string name;
    };
    // One hash over the table's name immediately followed by the key's name.
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    // The same accessor, not merely the same name, and the same bytes.
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const noexcept
        {
            return a.table.get() == b.table.get() && a.name == b.name;
        }
    };

    KeyPathAliasMap();

    // False, leaving the first alias in place, when the key is present.
    bool add_alias(TableRef table, std::string name, std::string alias);
    // Erasing a key that is not there does nothing.
    void remove_alias(TableRef table, std::string name);
    bool has_alias(TableRef table, const std::string& name) const;

    void set_allow_backlinks(bool allow) noexcept
    {
        m_allow_backlinks = allow;
    }
    bool get_allow_backlinks() const noexcept
    {
        return m_allow_backlinks;
    }
    // Put before the class name that follows "@links" to name the origin
    // table.
    void set_backlink_class_prefix(std::string prefix)
    {
        m_backlink_class_prefix = std::move(prefix);
    }
    const std::string& get_backlink_class_prefix() const noexcept
    {
        return m_backlink_class_prefix;
    }

    // Resolves path[index] on the table and moves index past what it used
    // (three elements for "@links.Class.property"). An alias of the element
    // is spliced into the path first, once per call, so callers must read
    // the path's size again after each call. On failure index is unchanged
    // and the path keeps the substitution.
    KeyPathStep resolve_next_step(const TableRef& table, std::vector<std::string>& path, size_t& index) const;

private:
    bool m_allow_backlinks = true;
    std::string m_backlink_class_prefix;
    std::unordered_map<Key, std::string, KeyHash, KeyEqual> m_mapping;
};

// Appends the links of every step but the last to the table's pending link
// chain, for the next column expression made on it, and returns the table.
Table* apply_link_chain(TableRef& table, const std::vector<KeyPathStep>& steps);

} // namespace tessel::parser

#endif // TESSEL_PARSER_KEYPATH_MAPPING_HPP
