#ifndef TESSEL_OBJECT_STORE_OBJECT_ACCESSOR_HPP
#define TESSEL_OBJECT_STORE_OBJECT_ACCESSOR_HPP

#include <impl/collection_notifier.hpp>
#include <list.hpp>
#include <object_schema.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/array_basic.hpp>
#include <tessel/group.hpp>
#include <tessel/row.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/optional.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tessel {

// What every object write carries; the values are what bindings hand over.
enum class CreatePolicy : int8_t {
    Skip = 0,
    ForceCreate = 1,
    UpdateAll = 2,
    UpdateModified = 3,
};

// One live object: a row of its type's table with the type's schema, bound to
// a handle. Property reads and writes, creation and lookup are templates over
// an accessor context that converts the caller's values. Belongs to the
// thread of its handle.
class Object {
public:
    Object();
    Object(std::shared_ptr<Tessel> t, const ObjectSchema& object_schema, const Row& row);
    // Takes over the row accessor's registration.
    Object(std::shared_ptr<Tessel> t, const ObjectSchema& object_schema, Row&& row);
    // Made with its row accessor in place: each accessor made and dropped
    // on the way takes the table's accessor lock twice.
    Object(std::shared_ptr<Tessel> t, const ObjectSchema& object_schema, Table* table, size_t row_ndx);
    Object(std::shared_ptr<Tessel> t, StringData object_type, size_t ndx);
    Object(const Object&);
    Object& operator=(const Object&);
    Object(Object&&);
    Object& operator=(Object&&);
    ~Object();

    const std::shared_ptr<Tessel>& tessel() const noexcept
    {
        return m_tessel;
    }
    const ObjectSchema& get_object_schema() const noexcept
    {
        return *m_object_schema;
    }
    const Row& row() const noexcept
    {
        return m_row;
    }
    bool is_valid() const noexcept
    {
        return m_row.is_attached();
    }

    void check_valid() const;
    const Property& property_for_name(StringData name) const;

    NotificationToken add_notification_callback(CollectionChangeCallback callback) &;

    template <class ValueType, class ContextType>
    ValueType get_property_value(ContextType& ctx, StringData prop_name);
    template <class ValueType, class ContextType>
    ValueType get_property_value_impl(ContextType& ctx, const Property& property);
    // Inlined into its one caller: as a call of its own it passed every
    // value read through one more frame.
    template <class ValueType, class ContextType>
    [[gnu::always_inline]] ValueType read_property_value(ContextType& ctx, const Property& property);

    template <class ValueType, class ContextType>
    void set_property_value(ContextType& ctx, StringData prop_name, ValueType value,
                            CreatePolicy policy = CreatePolicy::ForceCreate);
    // `property` is one of this object's schema.
    template <class ValueType, class ContextType>
    void set_property_value(ContextType& ctx, const Property& property, ValueType value,
                            CreatePolicy policy = CreatePolicy::ForceCreate);
    // Consumes `value`: a context whose values own their contents may leave
    // it moved from.
    template <class ValueType, class ContextType>
    void set_property_value_impl(ContextType& ctx, const Property& property, ValueType& value, CreatePolicy policy,
                                 bool is_default);

    template <class ValueType, class ContextType>
    static Object create(ContextType& ctx, const std::shared_ptr<Tessel>& tessel, const ObjectSchema& object_schema,
                         ValueType value, CreatePolicy policy = CreatePolicy::ForceCreate,
                         size_t current_row = npos, Row* out_row = nullptr);

    template <class ValueType, class ContextType>
    static Object get_for_primary_key(ContextType& ctx, const std::shared_ptr<Tessel>& tessel,
                                      const ObjectSchema& object_schema, ValueType primary_value);
    template <class ValueType, class ContextType>
    static size_t get_for_primary_key_impl(ContextType& ctx, const Table& table, const Property& primary_prop,
                                           ValueType primary_value);

    // Roles of a new "__User" object in a file with query-based sync.
    void add_to_everyone_role();
    void ensure_private_role();

private:
    std::shared_ptr<Tessel> m_tessel;
    const ObjectSchema* m_object_schema = nullptr;
    Row m_row;
    _impl::CollectionNotifier::Handle m_notifier;

    template <class T, class ValueType, class ContextType>
    void set_cell(ContextType& ctx, size_t col, ValueType& value, CreatePolicy policy, bool is_default);
    // Writes a value given for a plain cell of a row just made, as
    // set_property_value_impl would; false for any other property or value,
    // which that writes.
    template <class ValueType, class ContextType>
    bool set_new_plain_cell(ContextType& ctx, const Property& property, ValueType& value);
};

struct InvalidatedObjectException : public std::logic_error {
    explicit InvalidatedObjectException(const std::string& object_type);
    const std::string object_type;
};
struct InvalidPropertyException : public std::logic_error {
    InvalidPropertyException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};
struct MissingPropertyValueException : public std::logic_error {
    MissingPropertyValueException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};
struct MissingPrimaryKeyException : public std::logic_error {
    explicit MissingPrimaryKeyException(const std::string& object_type);
    const std::string object_type;
};
struct ReadOnlyPropertyException : public std::logic_error {
    ReadOnlyPropertyException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};
struct ModifyPrimaryKeyException : public std::logic_error {
    ModifyPrimaryKeyException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};

// --- Templates over the accessor context ---

namespace _impl {

template <class ContextType, class ValueType, class = void>
struct HasValuesInPlace : std::false_type {};
template <class ContextType, class ValueType>
struct HasValuesInPlace<ContextType, ValueType,
                        std::void_t<decltype(std::declval<ContextType&>().values_in_place(
                            std::declval<ValueType&>(), std::declval<const ObjectSchema&>(),
                            std::declval<ValueType**>()))>> : std::true_type {};

// The values of an object value that the caller owns, one per persisted
// property, each null where it has none. A context whose values own their
// contents points into the object, which the write may leave moved from,
// and finds them all in one pass; any other reads each value into `read`.
template <class ContextType, class ValueType>
class GivenValues {
public:
    GivenValues(ContextType& ctx, ValueType& object, const ObjectSchema& schema)
        : m_ctx(ctx)
        , m_object(object)
    {
        if constexpr (HasValuesInPlace<ContextType, ValueType>::value) {
            size_t count = schema.persisted_properties.size();
            if (count > inline_count) {
                m_large.reset(new ValueType*[count]);
                m_found = m_large.get();
            }
            ctx.values_in_place(object, schema, m_found);
        }
    }
    ValueType* get(const Property& prop, size_t ndx)
    {
        if constexpr (HasValuesInPlace<ContextType, ValueType>::value) {
            return m_found[ndx];
        }
        else {
            m_read = m_ctx.value_for_property(m_object, prop, ndx);
            return m_read ? &*m_read : nullptr;
        }
    }

private:
    static constexpr size_t inline_count = 16;
    ContextType& m_ctx;
    ValueType& m_object;
    ValueType* m_inline[inline_count];
    ValueType** m_found = m_inline;
    std::unique_ptr<ValueType*[]> m_large;
    util::Optional<ValueType> m_read;
};

} // namespace _impl

// A column that is not nullable may still hold the bits the storage keeps
// for null (written by another writer, or by a changeset); they read as 0.
template <class F>
F number_or_zero(F value) noexcept
{
    return is_null_float(value) ? F(0) : value;
}

template <class ValueType, class ContextType>
ValueType Object::get_property_value(ContextType& ctx, StringData prop_name)
{
    return get_property_value_impl<ValueType>(ctx, property_for_name(prop_name));
}

template <class ValueType, class ContextType>
ValueType Object::get_property_value_impl(ContextType& ctx, const Property& property)
{
    check_valid();
    ValueType value = read_property_value<ValueType>(ctx, property);
    // The getters hand out a stand-in for a damaged value and mark the
    // transaction: the caller never gets it.
    m_row.get_table()->get_alloc().report_damage_met();
    return value;
}

template <class ValueType, class ContextType>
inline ValueType Object::read_property_value(ContextType& ctx, const Property& property)
{
    Table& table = *m_row.get_table();
    size_t row = m_row.get_index();
    size_t col = property.table_column;
    if (is_nullable(property.type) && table.is_null(col, row))
        return ctx.null_value();
    if (is_array(property.type) && base_type(property.type) != PropertyType::LinkingObjects)
        return ctx.box(List(m_tessel, table, col, row));
    switch (base_type(property.type)) {
        case PropertyType::Int:
            if (is_nullable(property.type))
                return ctx.box(*table.get<util::Optional<int64_t>>(col, row));
            return ctx.box(table.get_int(col, row));
        case PropertyType::Bool:
            if (is_nullable(property.type))
                return ctx.box(*table.get<util::Optional<bool>>(col, row));
            return ctx.box(table.get_bool(col, row));
        case PropertyType::Float:
            return ctx.box(number_or_zero(table.get_float(col, row)));
        case PropertyType::Double:
            return ctx.box(number_or_zero(table.get_double(col, row)));
        case PropertyType::String:
            return ctx.box(table.get_string(col, row));
        case PropertyType::Data:
            return ctx.box(table.get_binary(col, row));
        case PropertyType::Date:
            return ctx.box(table.get_timestamp(col, row));
        case PropertyType::Object: {
            auto& schema = *m_tessel->schema().find(property.object_type);
            TableRef target = ObjectStore::table_for_object_type(m_tessel->read_group(), property.object_type);
            return ctx.box(Object(m_tessel, schema, Row(target.get(), table.get_link(col, row))));
        }
        case PropertyType::LinkingObjects: {
            auto& origin_schema = *m_tessel->schema().find(property.object_type);
            const Property* origin_prop = origin_schema.property_for_name(property.link_origin_property_name);
            TableRef origin = ObjectStore::table_for_object_type(m_tessel->read_group(), origin_schema.name);
            return ctx.box(
                Results(m_tessel, table.get_backlink_view(row, origin.get(), origin_prop->table_column)));
        }
        case PropertyType::Any:
            return ctx.box(table.get_mixed(col, row));
        default:
            TESSEL_UNREACHABLE();
    }
}

template <class ValueType, class ContextType>
void Object::set_property_value(ContextType& ctx, StringData prop_name, ValueType value, CreatePolicy policy)
{
    check_valid();
    m_tessel->check_in_write();
    set_property_value(ctx, property_for_name(prop_name), std::move(value), policy);
}

template <class ValueType, class ContextType>
void Object::set_property_value(ContextType& ctx, const Property& property, ValueType value, CreatePolicy policy)
{
    check_valid();
    m_tessel->check_in_write();
    if (property.is_primary && !m_tessel->is_in_migration())
        throw ModifyPrimaryKeyException(m_object_schema->name, property.name);
    set_property_value_impl(ctx, property, value, policy, false);
}

// Whether a stored value equals a new one, as an update that writes only
// what differs decides it: strings and bytes also compare their nullness.
template <class T>
bool same_stored_value(const T& a, const T& b) noexcept
{
    if constexpr (std::is_same_v<T, StringData> || std::is_same_v<T, BinaryData>)
        return a.is_null() == b.is_null() && a == b;
    else
        return a == b;
}

template <class T, class ValueType, class ContextType>
void Object::set_cell(ContextType& ctx, size_t col, ValueType& value, CreatePolicy policy, bool is_default)
{
    Table& table = *m_row.get_table();
    size_t row = m_row.get_index();
    T new_value = ctx.template unbox<T>(value);
    if (policy == CreatePolicy::UpdateModified && same_stored_value(table.get<T>(col, row), new_value))
        return;
    if constexpr (std::is_same_v<T, bool>)
        table.set_bool(col, row, new_value, is_default);
    else if constexpr (std::is_same_v<T, int64_t>)
        table.set_int(col, row, new_value, is_default);
    else if constexpr (std::is_same_v<T, float>)
        table.set_float(col, row, new_value, is_default);
    else if constexpr (std::is_same_v<T, double>)
        table.set_double(col, row, new_value, is_default);
    else if constexpr (std::is_same_v<T, StringData>)
        table.set_string(col, row, new_value, is_default);
    else if constexpr (std::is_same_v<T, BinaryData>)
        table.set_binary(col, row, new_value, is_default);
    else if constexpr (std::is_same_v<T, Timestamp>)
        table.set_timestamp(col, row, new_value, is_default);
    else
        table.set(col, row, new_value, is_default);
}

// Calls `fn` with a null pointer to the type a list of values of `type`
// keeps its elements as.
template <class Fn>
void visit_list_value_type(PropertyType type, Fn&& fn)
{
    bool nullable = is_nullable(type);
    switch (base_type(type)) {
        case PropertyType::Int:
            return nullable ? fn(static_cast<util::Optional<int64_t>*>(nullptr)) : fn(static_cast<int64_t*>(nullptr));
        case PropertyType::Bool:
            return nullable ? fn(static_cast<util::Optional<bool>*>(nullptr)) : fn(static_cast<bool*>(nullptr));
        case PropertyType::Float:
            return nullable ? fn(static_cast<util::Optional<float>*>(nullptr)) : fn(static_cast<float*>(nullptr));
        case PropertyType::Double:
            return nullable ? fn(static_cast<util::Optional<double>*>(nullptr)) : fn(static_cast<double*>(nullptr));
        case PropertyType::String:
            return fn(static_cast<StringData*>(nullptr));
        case PropertyType::Data:
            return fn(static_cast<BinaryData*>(nullptr));
        case PropertyType::Date:
            return fn(static_cast<Timestamp*>(nullptr));
        default:
            TESSEL_UNREACHABLE();
    }
}

// Appends one element given in the context's terms; a link resolves through
// the context with the policy.
template <class ValueType, class ContextType>
void list_add(ContextType& ctx, List& list, ValueType element, CreatePolicy policy)
{
    PropertyType type = list.get_type();
    if (base_type(type) == PropertyType::Object) {
        list.add(size_t(ctx.template unbox<Row>(element, policy).get_index()));
        return;
    }
    visit_list_value_type(type, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        list.add(ctx.template unbox<T>(element));
    });
}

// Writes element `ndx` only when the new value differs, so that listeners
// hear of real changes alone. An object without a primary key given for a
// link is written into the object linked there instead of a new one.
template <class ValueType, class ContextType>
void list_set_if_different(ContextType& ctx, List& list, size_t ndx, ValueType element, CreatePolicy policy)
{
    PropertyType type = list.get_type();
    if (base_type(type) == PropertyType::Object) {
        size_t current = list.get<Row>(ndx).get_index();
        size_t target = ctx.template unbox<Row>(element, policy, current).get_index();
        if (target != current)
            list.set(ndx, target);
        return;
    }
    visit_list_value_type(type, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        T new_value = ctx.template unbox<T>(element);
        if (!same_stored_value(list.get<T>(ndx), new_value))
            list.set(ndx, new_value);
    });
}

// Replaces the elements of a list by those of a value. An update that writes
// only what differs changes the list element by element; any other empties
// it and appends.
template <class ValueType, class ContextType>
void assign_list(ContextType& ctx, List& list, ValueType value, CreatePolicy policy)
{
    // The list's own elements would be read after the list was emptied.
    if (ctx.is_same_list(value, list))
        return;
    if (ctx.is_null(value)) {
        list.remove_all();
        return;
    }
    // A live collection may see this list (a filtered or sorted view of
    // it): its elements are taken before the list changes.
    value = ctx.detached_list_value(value);
    if (policy != CreatePolicy::UpdateModified) {
        list.remove_all();
        ctx.enumerate_list(value, [&](auto&& element) {
            list_add(ctx, list, element, policy);
        });
        return;
    }
    size_t old_size = list.size();
    size_t count = 0;
    ctx.enumerate_list(value, [&](auto&& element) {
        if (count < old_size)
            list_set_if_different(ctx, list, count, element, policy);
        else
            list_add(ctx, list, element, policy);
        ++count;
    });
    while (list.size() > count)
        list.remove(list.size() - 1);
}

template <class ValueType, class ContextType>
void Object::set_property_value_impl(ContextType& ctx, const Property& property, ValueType& value,
                                     CreatePolicy policy, bool is_default)
{
    Table& table = *m_row.get_table();
    size_t row = m_row.get_index();
    size_t col = property.table_column;
    if (is_nullable(property.type) && ctx.is_null(value)) {
        if (policy == CreatePolicy::UpdateModified && table.is_null(col, row))
            return;
        if (base_type(property.type) == PropertyType::Object) {
            if (!is_default)
                table.nullify_link(col, row);
        }
        else {
            table.set_null(col, row, is_default);
        }
        return;
    }
    if (is_array(property.type)) {
        if (base_type(property.type) == PropertyType::LinkingObjects)
            throw ReadOnlyPropertyException(m_object_schema->name, property.name);
        ContextType child(ctx, property);
        List list(m_tessel, table, col, row);
        assign_list(child, list, std::move(value), policy);
        return;
    }
    bool nullable = is_nullable(property.type);
    switch (base_type(property.type)) {
        case PropertyType::Bool:
            if (nullable)
                set_cell<util::Optional<bool>>(ctx, col, value, policy, is_default);
            else
                set_cell<bool>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::Int:
            if (nullable)
                set_cell<util::Optional<int64_t>>(ctx, col, value, policy, is_default);
            else
                set_cell<int64_t>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::Float:
            if (nullable)
                set_cell<util::Optional<float>>(ctx, col, value, policy, is_default);
            else
                set_cell<float>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::Double:
            if (nullable)
                set_cell<util::Optional<double>>(ctx, col, value, policy, is_default);
            else
                set_cell<double>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::String:
            set_cell<StringData>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::Data:
            set_cell<BinaryData>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::Date:
            set_cell<Timestamp>(ctx, col, value, policy, is_default);
            break;
        case PropertyType::Object: {
            size_t current = table.get_link(col, row);
            ContextType child(ctx, property);
            size_t target = child.template unbox<Row>(value, policy, current).get_index();
            if (policy == CreatePolicy::UpdateModified && current == target)
                return;
            table.set_link(col, row, target, false);
            break;
        }
        default:
            TESSEL_UNREACHABLE();
    }
}

template <class ValueType, class ContextType>
bool Object::set_new_plain_cell(ContextType& ctx, const Property& property, ValueType& value)
{
    // A null is refused or written as null by the general path.
    if (ctx.is_null(value))
        return false;
    Table& table = *m_row.get_table();
    size_t row = m_row.get_index();
    size_t col = property.table_column;
    // Lists and links take the general path; so do nullable numbers, whose
    // columns are written through their nullable form.
    const PropertyType base = base_type(property.type);
    if (is_array(property.type) ||
        (is_nullable(property.type) && base != PropertyType::String && base != PropertyType::Date))
        return false;
    switch (base) {
        case PropertyType::Int:
            table.set_int(col, row, ctx.template unbox<int64_t>(value));
            return true;
        case PropertyType::Bool:
            table.set_bool(col, row, ctx.template unbox<bool>(value));
            return true;
        case PropertyType::Float:
            table.set_float(col, row, ctx.template unbox<float>(value));
            return true;
        case PropertyType::Double:
            table.set_double(col, row, ctx.template unbox<double>(value));
            return true;
        case PropertyType::String:
            table.set_string(col, row, ctx.template unbox<StringData>(value));
            return true;
        case PropertyType::Date:
            table.set_timestamp(col, row, ctx.template unbox<Timestamp>(value));
            return true;
        default:
            return false;
    }
}

template <class ValueType, class ContextType>
Object Object::create(ContextType& ctx, const std::shared_ptr<Tessel>& tessel, const ObjectSchema& object_schema,
                      ValueType value, CreatePolicy policy, size_t current_row, Row* out_row)
{
    tessel->check_in_write();
    Group& group = tessel->read_group();
    Table* table = tessel->table_for_object_type(object_schema.name);
    const Property* primary_prop = nullptr;
    if (!object_schema.primary_key.empty())
        primary_prop = object_schema.property_for_name(object_schema.primary_key);

    const bool object_ids = sync::has_object_ids(group);
    bool created = false;
    bool duplicate = false;
    size_t row_ndx = npos;
    if (primary_prop) {
        util::Optional<ValueType> primary_value =
            ctx.value_for_property(value, *primary_prop,
                                   size_t(primary_prop - object_schema.persisted_properties.data()));
        if (!primary_value)
            primary_value = ctx.default_value_for_property(object_schema, *primary_prop);
        if (!primary_value) {
            if (!is_nullable(primary_prop->type))
                throw MissingPropertyValueException(object_schema.name, primary_prop->name);
            primary_value = ctx.null_value();
        }
        row_ndx = get_for_primary_key_impl(ctx, *table, *primary_prop, *primary_value);
        if (row_ndx == npos && !object_ids) {
            // The key was just looked for in its column: without identities a
            // new row with the key is all there is to make, and the table's
            // key and identity columns need not be found again from the
            // file's metadata.
            size_t col = primary_prop->table_column;
            if (base_type(primary_prop->type) == PropertyType::Int) {
                util::Optional<int64_t> key;
                if (!ctx.is_null(*primary_value))
                    key = ctx.template unbox<int64_t>(*primary_value);
                row_ndx = table->add_row_with_key(col, key);
            }
            else if (base_type(primary_prop->type) == PropertyType::String) {
                row_ndx = table->add_empty_row();
                table->set_string_unique(col, row_ndx, ctx.template unbox<StringData>(*primary_value));
            }
            else {
                TESSEL_TERMINATE("Unsupported primary key type.");
            }
            created = true;
        }
        else if (row_ndx == npos) {
            sync::TableInfoCache cache(group);
            if (base_type(primary_prop->type) == PropertyType::Int) {
                util::Optional<int64_t> key;
                if (!ctx.is_null(*primary_value))
                    key = ctx.template unbox<int64_t>(*primary_value);
                row_ndx = sync::create_object_with_primary_key(cache, *table, key);
            }
            else if (base_type(primary_prop->type) == PropertyType::String) {
                row_ndx = sync::create_object_with_primary_key(cache, *table,
                                                               ctx.template unbox<StringData>(*primary_value));
            }
            else {
                TESSEL_TERMINATE("Unsupported primary key type.");
            }
            created = true;
        }
        else if (policy == CreatePolicy::ForceCreate) {
            // A file with object identities must announce every new object
            // with its identity, which a duplicate key cannot have.
            if (!tessel->is_in_migration() || object_ids)
                throw std::logic_error("Attempting to create an object of type '" + object_schema.name +
                                       "' with an existing primary key value '" + ctx.print(*primary_value) + "'.");
            // Duplicates are allowed until the migration ends, where they
            // are tested.
            row_ndx = table->add_empty_row();
            created = true;
            duplicate = true;
        }
    }
    else if (policy == CreatePolicy::UpdateModified && current_row != npos) {
        row_ndx = current_row;
    }
    else if (!object_ids) {
        // Without identities a key-less object is a new row and nothing
        // more; the identity path builds the table's key and identity
        // columns from the file's metadata, which took most of a create.
        row_ndx = table->add_empty_row();
        created = true;
    }
    else {
        sync::TableInfoCache cache(group);
        row_ndx = sync::create_object(cache, *table);
        created = true;
    }

    Object object(tessel, object_schema, table, row_ndx);
    if (out_row)
        *out_row = object.m_row;

    // An update that writes only what differs compares even a new row's
    // cells with the values given, and keeps to the general path.
    const bool plain_writes = created && policy != CreatePolicy::UpdateModified;
    _impl::GivenValues<ContextType, ValueType> given(ctx, value, object_schema);
    for (size_t i = 0; i < object_schema.persisted_properties.size(); ++i) {
        auto& prop = object_schema.persisted_properties[i];
        if (&prop == primary_prop && !duplicate)
            continue;
        ValueType* v = given.get(prop, i);
        if (v && plain_writes && object.set_new_plain_cell(ctx, prop, *v))
            continue;
        if (!v && !created)
            continue;
        bool is_default = false;
        util::Optional<ValueType> read;
        if (!v) {
            read = ctx.default_value_for_property(object_schema, prop);
            v = read ? &*read : nullptr;
            is_default = true;
        }
        if ((!v || ctx.is_null(*v)) && !is_nullable(prop.type) && !is_array(prop.type))
            throw MissingPropertyValueException(object_schema.name, prop.name);
        if (v)
            object.set_property_value_impl(ctx, prop, *v, policy, is_default);
    }
    if (tessel->is_query_based() && object_schema.name == "__User") {
        object.add_to_everyone_role();
        object.ensure_private_role();
    }
    return object;
}

template <class ValueType, class ContextType>
Object Object::get_for_primary_key(ContextType& ctx, const std::shared_ptr<Tessel>& tessel,
                                   const ObjectSchema& object_schema, ValueType primary_value)
{
    const Property* primary_prop = nullptr;
    if (!object_schema.primary_key.empty())
        primary_prop = object_schema.property_for_name(object_schema.primary_key);
    if (!primary_prop)
        throw MissingPrimaryKeyException(object_schema.name);
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), object_schema.name);
    if (!table)
        return Object(tessel, object_schema, Row());
    size_t row_ndx = get_for_primary_key_impl(ctx, *table, *primary_prop, primary_value);
    return Object(tessel, object_schema, row_ndx == npos ? Row() : Row(table.get(), row_ndx));
}

template <class ValueType, class ContextType>
size_t Object::get_for_primary_key_impl(ContextType& ctx, const Table& table, const Property& primary_prop,
                                        ValueType primary_value)
{
    bool is_null = ctx.is_null(primary_value);
    if (is_null && !is_nullable(primary_prop.type))
        throw std::logic_error("Invalid null value for non-nullable primary key.");
    size_t col = primary_prop.table_column;
    if (base_type(primary_prop.type) == PropertyType::String)
        return table.find_first<StringData>(col, is_null ? StringData() : ctx.template unbox<StringData>(primary_value));
    if (is_nullable(primary_prop.type))
        return table.find_first<util::Optional<int64_t>>(
            col, is_null ? util::Optional<int64_t>() : ctx.template unbox<util::Optional<int64_t>>(primary_value));
    return table.find_first<int64_t>(col, ctx.template unbox<int64_t>(primary_value));
}

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_OBJECT_ACCESSOR_HPP
