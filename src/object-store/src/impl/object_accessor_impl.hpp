#ifndef TESSEL_OBJECT_STORE_IMPL_OBJECT_ACCESSOR_IMPL_HPP
#define TESSEL_OBJECT_STORE_IMPL_OBJECT_ACCESSOR_IMPL_HPP

#include <object_accessor.hpp>

#include <tessel/util/any.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tessel {

using AnyDict = std::map<std::string, util::Any>;
using AnyVector = std::vector<util::Any>;

// The accessor context of untyped values: an object is given as an AnyDict of
// its property values, a list as an AnyVector, and reads box into util::Any.
// Lives for one call; one thread.
class CppContext {
public:
    CppContext() = default;
    CppContext(std::shared_ptr<Tessel> tessel, const ObjectSchema* os = nullptr)
        : tessel(std::move(tessel))
        , object_schema(os)
    {
    }
    // For a list or link property: the elements are objects of its target.
    CppContext(CppContext& parent, const Property& prop)
        : tessel(parent.tessel)
        , object_schema(prop.type == PropertyType::Object || base_type(prop.type) == PropertyType::Object
                            ? &*tessel->schema().find(prop.object_type)
                            : parent.object_schema)
    {
    }

    std::shared_ptr<Tessel> tessel;
    const ObjectSchema* object_schema = nullptr;

    util::Optional<util::Any> value_for_property(util::Any& dict, const Property& prop, size_t) const
    {
        if (util::Any* value = find_value(dict, prop.name))
            return *value;
        return util::none;
    }
    // The dictionary's entry for each persisted property of `schema`, in the
    // schema's order, or null where it has none, for a dictionary that is
    // the caller's own: creating an object writes each value from where it
    // is.
    void values_in_place(util::Any& dict, const ObjectSchema& schema, util::Any** out)
    {
        const std::vector<Property>& props = schema.persisted_properties;
        const size_t count = props.size();
        std::fill(out, out + count, nullptr);
        auto* values = util::Any::cast<AnyDict>(&dict);
        if (!values)
            return;
        if (values->size() > max_walked_entries) {
            for (size_t i = 0; i < count; ++i) {
                auto it = values->find(props[i].name);
                if (it != values->end())
                    out[i] = &it->second;
            }
            return;
        }
        // A caller making many objects builds each one's dictionary alike:
        // the property each entry named in the last dictionary of this type
        // is tried first, and a search is left for entries that differ.
        const bool same_type = m_shape_schema == &schema && m_shape_count == count;
        size_t j = 0;
        for (auto& [key, value] : *values) {
            size_t i = same_type ? m_shape[j] : no_property;
            if (i >= count || out[i] || !same_short_key(key, props[i].name)) {
                i = no_property;
                for (size_t p = 0; p < count; ++p) {
                    if (!out[p] && same_short_key(key, props[p].name)) {
                        i = p;
                        break;
                    }
                }
            }
            if (i != no_property)
                out[i] = &value;
            m_shape[j++] = i;
        }
        m_shape_schema = &schema;
        m_shape_count = count;
    }
    util::Optional<util::Any> default_value_for_property(const ObjectSchema&, const Property&) const
    {
        return util::none;
    }

    bool is_same_list(util::Any& value, const List& list) const
    {
        auto* given = util::Any::cast<List>(&value);
        return given && *given == list;
    }
    util::Any detached_list_value(util::Any& value) const
    {
        return value;
    }
    template <class Func>
    void enumerate_list(util::Any& value, Func&& fn)
    {
        for (auto& element : util::any_cast<AnyVector>(value))
            fn(element);
    }

    bool is_null(const util::Any& v) const noexcept
    {
        return !v.has_value();
    }
    util::Any null_value() const noexcept
    {
        return {};
    }

    util::Any box(bool v) const
    {
        return v;
    }
    util::Any box(int64_t v) const
    {
        return static_cast<long long>(v);
    }
    util::Any box(float v) const
    {
        return v;
    }
    util::Any box(double v) const
    {
        return v;
    }
    util::Any box(StringData v) const
    {
        return std::string(v.data(), v.size());
    }
    util::Any box(BinaryData v) const
    {
        return std::string(v.data(), v.size());
    }
    util::Any box(Timestamp v) const
    {
        return v;
    }
    util::Any box(List v) const
    {
        return v;
    }
    util::Any box(Object v) const
    {
        return v;
    }
    util::Any box(Results v) const
    {
        return v;
    }
    util::Any box(Mixed) const
    {
        TESSEL_TERMINATE("not supported");
    }

    template <class T>
    T unbox(util::Any& v, CreatePolicy policy = CreatePolicy::Skip, size_t current_row = npos);

    std::string print(const util::Any& v) const
    {
        if (auto* i = util::Any::cast<long long>(&v))
            return std::to_string(*i);
        if (auto* s = util::Any::cast<std::string>(&v))
            return *s;
        if (!v.has_value())
            return "null";
        return "<value>";
    }

private:
    static constexpr size_t max_walked_entries = 8;
    static constexpr size_t no_property = size_t(-1);
    // Which property each entry of the last dictionary walked named, for
    // the type it was walked for.
    const ObjectSchema* m_shape_schema = nullptr;
    size_t m_shape_count = 0;
    size_t m_shape[max_walked_entries] = {};

    // The entry of an object's dictionary named `name`, or null. Creating an
    // object looks up each of its properties: in a dictionary of a few
    // entries a walk comparing keys in place costs a third of the tree's
    // descent, which compares whole keys through the library at every level.
    static util::Any* find_value(util::Any& dict, const std::string& name) noexcept
    {
        auto* values = util::Any::cast<AnyDict>(&dict);
        if (!values)
            return nullptr;
        if (values->size() > max_walked_entries) {
            auto it = values->find(name);
            return it == values->end() ? nullptr : &it->second;
        }
        for (auto& [key, value] : *values) {
            if (same_short_key(key, name))
                return &value;
        }
        return nullptr;
    }
    // Property names are short: a byte loop ends before a library call
    // would have started.
    static bool same_short_key(const std::string& a, const std::string& b) noexcept
    {
        const size_t size = a.size();
        if (size != b.size())
            return false;
        const char* x = a.data();
        const char* y = b.data();
        for (size_t i = 0; i < size; ++i) {
            if (x[i] != y[i])
                return false;
        }
        return true;
    }
};

namespace _impl {

template <class T>
struct CppUnbox;

template <>
struct CppUnbox<bool> {
    static bool get(util::Any& v)
    {
        return util::any_cast<bool>(v);
    }
};
template <>
struct CppUnbox<int64_t> {
    static int64_t get(util::Any& v)
    {
        return util::any_cast<long long>(v);
    }
};
template <>
struct CppUnbox<float> {
    static float get(util::Any& v)
    {
        return util::any_cast<float>(v);
    }
};
template <>
struct CppUnbox<double> {
    static double get(util::Any& v)
    {
        return util::any_cast<double>(v);
    }
};
template <>
struct CppUnbox<StringData> {
    static StringData get(util::Any& v)
    {
        if (!v.has_value())
            return StringData();
        auto& s = util::any_cast<std::string>(v);
        return StringData(s.data(), s.size());
    }
};
template <>
struct CppUnbox<BinaryData> {
    static BinaryData get(util::Any& v)
    {
        if (!v.has_value())
            return BinaryData();
        auto& s = util::any_cast<std::string>(v);
        return BinaryData(s.data(), s.size());
    }
};
template <>
struct CppUnbox<Timestamp> {
    static Timestamp get(util::Any& v)
    {
        if (!v.has_value())
            return Timestamp();
        return util::any_cast<Timestamp>(v);
    }
};
template <class T>
struct CppUnbox<util::Optional<T>> {
    static util::Optional<T> get(util::Any& v)
    {
        if (!v.has_value())
            return util::none;
        return CppUnbox<T>::get(v);
    }
};

} // namespace _impl

template <class T>
T CppContext::unbox(util::Any& v, CreatePolicy policy, size_t current_row)
{
    if constexpr (std::is_same_v<T, Row>) {
        if (auto* object = util::Any::cast<Object>(&v))
            return object->row();
        if (policy == CreatePolicy::Skip)
            throw std::logic_error("Cannot create an object from a value with the Skip policy");
        Row row;
        Object::create(*this, tessel, *object_schema, v, policy, current_row, &row);
        return row;
    }
    else {
        return _impl::CppUnbox<T>::get(v);
    }
}

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_IMPL_OBJECT_ACCESSOR_IMPL_HPP
