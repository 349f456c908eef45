/*
 * Implements the parts of Object that need no accessor context: construction, copying and moving,
 * the validity and name checks, change notification and the roles of a new user, along with the
 * exceptions' messages. The templates in the header call check_valid and property_for_name before
 * they touch a row. An Object shares ownership of its handle but only borrows its schema, which
 * must outlive it.
 */
#include <object_accessor.hpp>

#include <impl/object_notifier.hpp>
#include <impl/tessel_coordinator.hpp>

#include <tessel/link_view.hpp>

namespace tessel {

InvalidatedObjectException::InvalidatedObjectException(const std::string& object_type)
    : std::logic_error("Accessing object of type " + object_type + " which has been invalidated or deleted")
    , object_type(object_type)
{
}

InvalidPropertyException::InvalidPropertyException(const std::string& object_type, const std::string& property_name)
    : std::logic_error("Property '" + object_type + "." + property_name + "' does not exist")
    , object_type(object_type)
    , property_name(property_name)
{
}

// For a property other than the key, create throws this with the row already made or found and
// earlier properties written, so undoing the write is left to the caller.
MissingPropertyValueException::MissingPropertyValueException(const std::string& object_type,
                                                             const std::string& property_name)
    : std::logic_error("Missing value for property '" + object_type + "." + property_name + "'")
    , object_type(object_type)
    , property_name(property_name)
{
}

MissingPrimaryKeyException::MissingPrimaryKeyException(const std::string& object_type)
    : std::logic_error("'" + object_type + "' does not have a primary key defined")
    , object_type(object_type)
{
}

ReadOnlyPropertyException::ReadOnlyPropertyException(const std::string& object_type, const std::string& property_name)
    : std::logic_error("Cannot modify read-only property '" + object_type + "." + property_name + "'")
    , object_type(object_type)
    , property_name(property_name)
{
}

// Thrown by set_property_value outside a migration; during one, the key may be rewritten.
ModifyPrimaryKeyException::ModifyPrimaryKeyException(const std::string& object_type, const std::string& property_name)
    : std::logic_error("Cannot modify primary key after creation: '" + object_type + "." + property_name + "'")
    , object_type(object_type)
    , property_name(property_name)
{
}

// Handle and schema stay null, and check_valid dereferences the handle, so assign a real Object
// before using it.
Object::Object() = default;

Object::Object(std::shared_ptr<Tessel> t, const ObjectSchema& object_schema, const Row& row)
    : m_tessel(std::move(t))
    , m_object_schema(&object_schema)
    , m_row(row)
{
}

Object::Object(std::shared_ptr<Tessel> t, const ObjectSchema& object_schema, Row&& row)
    : m_tessel(std::move(t))
    , m_object_schema(&object_schema)
    , m_row(std::move(row))
{
}

Object::Object(std::shared_ptr<Tessel> t, const ObjectSchema& object_schema, Table* table, size_t row_ndx)
    : m_tessel(std::move(t))
    , m_object_schema(&object_schema)
    , m_row(table, row_ndx)
{
}

namespace {

Row row_of_class(Tessel& tessel, StringData object_type, size_t ndx)
{
    TableRef table = ObjectStore::table_for_object_type(tessel.read_group(), object_type);
    // An index equal to the size is already out of range: with 3 rows, 0 to 2 pass.
    TESSEL_ASSERT(ndx < table->size());
    return Row(table.get(), ndx);
}

} // namespace

// Relies on m_tessel being declared first: t is moved from by the time the schema and row are
// looked up, so both go through the member. The type must be in the schema, as the result of find
// is dereferenced directly.
Object::Object(std::shared_ptr<Tessel> t, StringData object_type, size_t ndx)
    : m_tessel(std::move(t))
    , m_object_schema(&*m_tessel->schema().find(std::string_view(object_type)))
    , m_row(row_of_class(*m_tessel, object_type, ndx))
{
}

// The notifier is not copied: callbacks stay with the source, and the copy makes its own notifier
// when first asked for one.
Object::Object(const Object& other)
    : m_tessel(other.m_tessel)
    , m_object_schema(other.m_object_schema)
    , m_row(other.m_row)
{
}

Object& Object::operator=(const Object& other)
{
    if (this != &other) {
        // The old notifier watches the old row. If it stayed, add_notification_callback would find
        // it set and attach new callbacks to the wrong object.
        m_notifier.reset();
        m_tessel = other.m_tessel;
        m_object_schema = other.m_object_schema;
        m_row = other.m_row;
    }
    return *this;
}

// The notifier moves along with the row it watches, so registered callbacks live on. The source is
// left with a null handle, fit only for assignment or destruction.
Object::Object(Object&& other)
    : m_tessel(std::move(other.m_tessel))
    , m_object_schema(other.m_object_schema)
    , m_row(std::move(other.m_row))
    , m_notifier(std::move(other.m_notifier))
{
}

Object& Object::operator=(Object&& other)
{
    if (this != &other) {
        m_notifier = std::move(other.m_notifier);
        m_tessel = std::move(other.m_tessel);
        m_object_schema = other.m_object_schema;
        m_row = std::move(other.m_row);
    }
    return *this;
}

Object::~Object()
{
    // Lets go of the notifier while the row and handle still exist, whatever order the members are
    // declared in.
    m_notifier.reset();
}

void Object::check_valid() const
{
    // The thread check comes first because the row accessor belongs to the handle's thread and
    // should not be read from another.
    m_tessel->check_thread();
    if (!m_row.is_attached())
        throw InvalidatedObjectException(m_object_schema->name);
}

const Property& Object::property_for_name(StringData name) const
{
    const Property* prop = m_object_schema->property_for_name(std::string_view(name));
    if (!prop)
        throw InvalidPropertyException(m_object_schema->name, std::string(name));
    return *prop;
}

NotificationToken Object::add_notification_callback(CollectionChangeCallback callback) &
{
    check_valid();
    // One notifier serves all callbacks of this Object; it is made and registered on the first
    // call, and later calls only add to it.
    if (!m_notifier) {
        m_notifier = _impl::CollectionNotifier::Handle(std::make_shared<_impl::ObjectNotifier>(m_row, m_tessel));
        _impl::TesselCoordinator::register_notifier(m_notifier);
    }
    uint64_t token = m_notifier->add_callback(std::move(callback));
    return NotificationToken(m_notifier, token);
}

void Object::add_to_everyone_role()
{
    Group& group = m_tessel->read_group();
    TableRef roles = group.get_table("class___Role");
    // A file without the role table, its columns or the "everyone" row is left as it is, with no
    // error.
    if (!roles)
        return;
    size_t name_col = roles->get_column_index("name");
    size_t members_col = roles->get_column_index("members");
    if (name_col == npos || members_col == npos)
        return;
    size_t everyone = roles->find_first_string(name_col, "everyone");
    if (everyone == npos)
        return;
    LinkViewRef members = roles->get_linklist_mutable(members_col, everyone);
    // create also comes here when it updates an existing user, so the search keeps that user from
    // being listed twice.
    if (members->find(m_row.get_index()) == npos)
        members->add(m_row.get_index());
}

// Reads "id" back from the row, so it must run after create has written the properties.
void Object::ensure_private_role()
{
    Table& table = *m_row.get_table();
    size_t id_col = table.get_column_index("id");
    ObjectStore::ensure_private_role(m_tessel->read_group(), table.get_string(id_col, m_row.get_index()));
}

} // namespace tessel
