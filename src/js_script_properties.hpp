#ifndef TESSEL_JS_SCRIPT_PROPERTIES_HPP
#define TESSEL_JS_SCRIPT_PROPERTIES_HPP

#include <js_types.hpp>
#include <jsc/jsc_types.hpp>

#include <object_schema.hpp>
#include <property.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessel::js {

// The name a script uses for a property: its public name, or its stored name
// when it has none.
inline const std::string& script_name(const Property& property) noexcept
{
    return property.public_name.empty() ? property.name : property.public_name;
}

// The properties of one object type under their script names, each name made
// once as an engine string: a member read or write compares the name the
// engine hands over with these, where converting it and searching the schema
// by text took most of the call. Persisted properties first, in schema order,
// then computed ones. Immutable once made; script thread only.
template <typename T>
class ScriptProperties {
public:
    explicit ScriptProperties(const ObjectSchema& schema)
    {
        m_entries.reserve(schema.persisted_properties.size() + schema.computed_properties.size());
        for (auto* properties : {&schema.persisted_properties, &schema.computed_properties}) {
            for (auto& property : *properties) {
                String<T> name(script_name(property));
                size_t units = JSStringGetLength(name);
                std::string key = name.str();
                bool has_replacement = key.find("\xEF\xBF\xBD") != std::string::npos;
                m_entries.push_back(
                    {std::move(name), script_name(property), std::move(key), units, has_replacement, &property});
                m_max_units = std::max(m_max_units, units);
                if (units < 64)
                    m_short_lengths |= uint64_t(1) << units;
            }
        }
    }

    // The table of `schema`, shared by every object of the type while the
    // schema stays as it was.
    static std::shared_ptr<const ScriptProperties> of(const ObjectSchema& schema)
    {
        // Keyed by address, which a schema made later may reuse: an entry
        // serves only the schema it still describes.
        thread_local std::unordered_map<const ObjectSchema*, std::shared_ptr<const ScriptProperties>> cache;
        auto it = cache.find(&schema);
        if (it != cache.end() && it->second->describes(schema))
            return it->second;
        // Schemas of closed files stay behind; a bound keeps them few.
        if (it == cache.end() && cache.size() >= 64)
            cache.clear();
        auto table = std::make_shared<const ScriptProperties>(schema);
        cache[&schema] = table;
        return table;
    }

    // The property a script names `name`, or none. Every member a script
    // reaches on an object asks here first, its methods included: a name of
    // a length no property has is turned away at once, and any other is
    // compared as text on the stack, without an engine string of our own.
    const Property* find(typename T::StringType name) const noexcept
    {
        size_t units = JSStringGetLength(name);
        if (units > m_max_units || (units < 64 && !(m_short_lengths & (uint64_t(1) << units))))
            return nullptr;
        // Each UTF-16 unit takes at most three bytes.
        char text[3 * 40 + 1];
        size_t written = units * 3 + 1 <= sizeof text ? JSStringGetUTF8CString(name, text, sizeof text) : 0;
        if (written) {
            size_t size = written - 1;
            for (auto& entry : m_entries) {
                // A lone surrogate may read as U+FFFD in the text: a name
                // holding that character is confirmed by the engine.
                if (entry.units == units && entry.key.size() == size && std::memcmp(entry.key.data(), text, size) == 0 &&
                    (!entry.has_replacement || JSStringIsEqual(entry.name, name)))
                    return entry.property;
            }
            return nullptr;
        }
        for (auto& entry : m_entries) {
            if (JSStringIsEqual(entry.name, name))
                return entry.property;
        }
        return nullptr;
    }

    // The script name of the persisted property at `index` of the schema,
    // when `property` is that one.
    const String<T>* persisted_name(const Property& property, size_t index) const noexcept
    {
        if (index < m_entries.size() && m_entries[index].property == &property)
            return &m_entries[index].name;
        return nullptr;
    }

    // Whether the table was made from `schema` as it is now: the same
    // properties at the same places under the same names.
    bool describes(const ObjectSchema& schema) const noexcept
    {
        if (m_entries.size() != schema.persisted_properties.size() + schema.computed_properties.size())
            return false;
        size_t i = 0;
        for (auto* properties : {&schema.persisted_properties, &schema.computed_properties}) {
            for (auto& property : *properties) {
                auto& entry = m_entries[i++];
                if (entry.property != &property || entry.text != script_name(property))
                    return false;
            }
        }
        return true;
    }

private:
    struct Entry {
        String<T> name;
        std::string text;
        // The name's text as the engine gives it back, and its length in
        // UTF-16 units.
        std::string key;
        size_t units;
        bool has_replacement;
        const Property* property;
    };
    std::vector<Entry> m_entries;
    size_t m_max_units = 0;
    // Bit n: some name is n units long.
    uint64_t m_short_lengths = 0;
};

} // namespace tessel::js

#endif // TESSEL_JS_SCRIPT_PROPERTIES_HPP
