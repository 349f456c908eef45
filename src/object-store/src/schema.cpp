#include <schema.hpp>

#include <algorithm>
#include <utility>

namespace tessel {

namespace {

using Kind = SchemaChange::Kind;

// Names order by their bytes read as unsigned values; std::string_view's
// character traits compare exactly so.
bool name_less(const ObjectSchema& a, const ObjectSchema& b) noexcept
{
    return std::string_view(a.name) < std::string_view(b.name);
}

// Visits both schemas in name order: `only_existing` and `only_target` get
// the types present on one side, `both` the pairs of the same name.
template <class Existing, class OnlyExisting, class OnlyTarget, class Both>
void walk_by_name(Existing& existing, const Schema& target, OnlyExisting only_existing, OnlyTarget only_target,
                  Both both)
{
    auto e = existing.begin();
    auto t = target.begin();
    while (e != existing.end() && t != target.end()) {
        if (name_less(*e, *t)) {
            only_existing(*e++);
        }
        else if (name_less(*t, *e)) {
            only_target(*t++);
        }
        else {
            both(*e++, *t++);
        }
    }
    for (; e != existing.end(); ++e)
        only_existing(*e);
    for (; t != target.end(); ++t)
        only_target(*t);
}

void compare_properties(const ObjectSchema& existing, const ObjectSchema& target, std::vector<SchemaChange>& changes)
{
    auto add = [&](Kind kind, const Property* property, const Property* new_property = nullptr) {
        changes.push_back({kind, &existing, property, new_property});
    };

    for (const Property& old_property : existing.persisted_properties) {
        const Property* new_property = target.property_for_name(old_property.name);
        if (!new_property || target.property_is_computed(*new_property)) {
            add(Kind::RemoveProperty, &old_property);
            continue;
        }
        if (base_type(old_property.type) != base_type(new_property->type) ||
            old_property.object_type != new_property->object_type ||
            is_array(old_property.type) != is_array(new_property->type)) {
            add(Kind::ChangePropertyType, &old_property, new_property);
            continue;
        }
        if (is_nullable(old_property.type) != is_nullable(new_property->type))
            add(is_nullable(old_property.type) ? Kind::MakePropertyRequired : Kind::MakePropertyNullable,
                &old_property);
        // A file's key column may lack its index; only `is_indexed` says
        // whether the column has one.
        if (new_property->requires_index()) {
            if (!old_property.is_indexed)
                add(Kind::AddIndex, &old_property);
        }
        else if (old_property.requires_index()) {
            add(Kind::RemoveIndex, &old_property);
        }
    }

    if (existing.primary_key != target.primary_key) {
        const Property* key = target.primary_key.empty() ? nullptr : target.property_for_name(target.primary_key);
        add(Kind::ChangePrimaryKey, key);
    }

    for (const Property& new_property : target.persisted_properties) {
        if (!existing.property_for_name(new_property.name))
            changes.push_back({Kind::AddProperty, &existing, &new_property});
    }
}

// Removing a column moves every later column down; removals last and
// highest column first keep every change's column index valid while the
// other changes add columns at the end or replace them in place.
void move_removals_last(std::vector<SchemaChange>& changes)
{
    auto is_removal = [](const SchemaChange& change) {
        return change.kind == Kind::RemoveProperty;
    };
    // Exchanges the first removal with the last other change until the two
    // scans meet; the order of the other changes is not kept.
    size_t front = 0;
    size_t back = changes.size();
    for (;;) {
        while (front < back && !is_removal(changes[front]))
            ++front;
        while (front < back && is_removal(changes[back - 1]))
            --back;
        if (front == back)
            break;
        std::swap(changes[front++], changes[--back]);
    }
    std::stable_sort(changes.begin() + front, changes.end(), [](const SchemaChange& a, const SchemaChange& b) {
        return a.property->table_column > b.property->table_column;
    });
}

} // namespace

SchemaValidationException::SchemaValidationException(const std::vector<ObjectSchemaValidationException>& errors)
    : std::logic_error([&] {
        std::string message = "Schema validation failed due to the following errors:";
        for (const auto& error : errors) {
            message += "\n- ";
            message += error.what();
        }
        return message;
    }())
{
}

Schema::Schema(std::vector<ObjectSchema> types)
    : m_types(std::move(types))
{
    sort();
}

Schema::Schema(std::initializer_list<ObjectSchema> types)
    : m_types(types)
{
    sort();
}

void Schema::sort()
{
    // Stable, so that of several types of one name the first declared stays
    // first in validation reports.
    std::stable_sort(m_types.begin(), m_types.end(), name_less);
}

Schema::iterator Schema::find(std::string_view name) noexcept
{
    auto it = std::lower_bound(m_types.begin(), m_types.end(), name, [](const ObjectSchema& type, std::string_view n) {
        return std::string_view(type.name) < n;
    });
    return it != m_types.end() && it->name == name ? it : m_types.end();
}

Schema::const_iterator Schema::find(std::string_view name) const noexcept
{
    return const_cast<Schema*>(this)->find(name);
}

void Schema::validate() const
{
    std::vector<ObjectSchemaValidationException> errors;

    auto same_name = [](const ObjectSchema& a, const ObjectSchema& b) {
        return a.name == b.name;
    };
    // A name given n times gives n - 1 reports: the next search starts at the
    // second type of the pair just reported.
    for (auto it = std::adjacent_find(m_types.begin(), m_types.end(), same_name); it != m_types.end();
         it = std::adjacent_find(it + 1, m_types.end(), same_name))
        errors.emplace_back("Type '%1' appears more than once in the schema.", it->name);

    for (const ObjectSchema& type : m_types)
        type.validate(*this, errors);

    if (!errors.empty())
        throw SchemaValidationException(errors);
}

std::vector<SchemaChange> Schema::compare(const Schema& target, bool include_table_removals) const
{
    std::vector<SchemaChange> changes;

    walk_by_name(
        *this, target,
        [&](const ObjectSchema& existing) {
            if (include_table_removals)
                changes.push_back({Kind::RemoveTable, &existing});
        },
        [&](const ObjectSchema& added) {
            changes.push_back({Kind::AddTable, &added});
        },
        [](const ObjectSchema&, const ObjectSchema&) {});

    // A new type's columns come after every table exists, so that its links
    // find their targets. Removals move behind after each matched type, so a
    // new type named after the last matched one gets its columns after those
    // removals; that is harmless, as they touch other tables.
    walk_by_name(
        *this, target, [](const ObjectSchema&) {},
        [&](const ObjectSchema& added) {
            changes.push_back({Kind::AddInitialProperties, &added});
        },
        [&](const ObjectSchema& existing, const ObjectSchema& wanted) {
            compare_properties(existing, wanted, changes);
            move_removals_last(changes);
        });

    return changes;
}

void Schema::copy_table_columns_from(const Schema& other)
{
    walk_by_name(
        *this, other, [](ObjectSchema&) {}, [](const ObjectSchema&) {},
        [](ObjectSchema& mine, const ObjectSchema& theirs) {
            for (const Property& source : theirs.persisted_properties) {
                if (Property* property = mine.property_for_name(source.name))
                    property->table_column = source.table_column;
            }
        });
}

} // namespace tessel
