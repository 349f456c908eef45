/*
 * Presents one list interface over two storages: a link view, whose entries are row numbers in a
 * target table, or a subtable whose column 0 holds one primitive value per row. The constructor
 * picks the storage from the column type, and from then on a non-null m_link_view selects the
 * branch in each method. Reads and writes check validity, then the write state or the index where
 * needed, before they touch storage. Queries, sorting and aggregates are handed to Results, and
 * change callbacks to a notifier created on first use.
 */
#include <list.hpp>

#include <impl/list_notifier.hpp>
#include <impl/primitive_list_notifier.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_schema.hpp>
#include <object_store.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <string>

namespace tessel {

namespace {

std::string out_of_bounds_message(size_t requested, size_t valid_count)
{
    // An empty list has no largest index to name.
    if (valid_count == 0)
        return "Requested index " + std::to_string(requested) + " in empty List";
    // valid_count is at least 1 here, so the subtraction cannot wrap.
    return "Requested index " + std::to_string(requested) + " greater than max " + std::to_string(valid_count - 1);
}

} // namespace

// c is the number of indexes the failed call would have accepted, which for an insertion is one
// more than the list's size.
List::OutOfBoundsIndexException::OutOfBoundsIndexException(size_t r, size_t c)
    : std::out_of_range(out_of_bounds_message(r, c))
    , requested(r)
    , valid_count(c)
{
}

List::List() noexcept = default;
List::~List() = default;

List::List(std::shared_ptr<Tessel> t, Table& parent_table, size_t col_ndx, size_t row_ndx)
    : m_tessel(std::move(t))
{
    DataType type = parent_table.get_column_type(col_ndx);
    TESSEL_ASSERT(type == type_LinkList || type == type_Table);
    if (type == type_LinkList) {
        m_link_view = parent_table.get_linklist_mutable(col_ndx, row_ndx);
        // For links m_table is the target table, shared by every list that points into it; for
        // primitives it is the list's own subtable. Code that treats m_table rows as list
        // positions holds only for the latter.
        m_table = TableRef(&m_link_view->get_target_table());
    }
    else {
        m_table = parent_table.get_subtable(col_ndx, row_ndx);
    }
}

// m_notifier is left out: a copy starts without one and registers its own when a callback is added
// to it.
List::List(const List& other)
    : m_tessel(other.m_tessel)
    , m_object_schema(other.m_object_schema)
    , m_link_view(other.m_link_view)
    , m_table(other.m_table)
{
}

List& List::operator=(const List& other)
{
    // Without this test, assigning a list to itself would drop its notifier.
    if (this != &other) {
        // The old notifier watches the list being replaced, so it must not outlive the change of
        // storage.
        m_notifier.reset();
        m_tessel = other.m_tessel;
        m_object_schema = other.m_object_schema;
        m_link_view = other.m_link_view;
        m_table = other.m_table;
    }
    return *this;
}

// Unlike a copy, a move takes the notifier along with the storage.
List::List(List&&) = default;
List& List::operator=(List&&) = default;

bool List::is_valid() const
{
    // A default-constructed list has no m_tessel and is plainly invalid, so this comes before the
    // pointer is used for the thread check.
    if (!m_tessel)
        return false;
    m_tessel->check_thread();
    if (m_link_view)
        return m_link_view->is_attached();
    return m_table && m_table->is_attached();
}

void List::check_valid() const
{
    if (!is_valid())
        throw InvalidatedException();
}

void List::check_in_write() const
{
    // Must come first: it throws for a null m_tessel, which the next line dereferences.
    check_valid();
    m_tessel->check_in_write();
}

// With three elements, a plain access takes 0 to 2 and an insertion 0 to 3. Index 4 on insertion
// throws with a count of 4, so the message names 3 as the maximum. The call to size() also checks
// validity, so callers that only read need no separate check.
void List::check_index(size_t ndx, bool insertion) const
{
    size_t s = size();
    if (ndx > s || (ndx == s && !insertion))
        throw OutOfBoundsIndexException(ndx, s + (insertion ? 1 : 0));
}

void List::check_object_type(const Row& row) const
{
    // A detached row has no table to compare, so it is refused before the table test.
    if (!row.is_attached())
        throw std::invalid_argument("Object has been deleted or invalidated");
    // Tables are compared by identity; the type names are derived only for the message.
    if (row.get_table() != &m_link_view->get_target_table())
        throw std::invalid_argument(
            "Object of type (" + std::string(ObjectStore::object_type_for_table_name(row.get_table()->get_name())) +
            ") does not match List type (" +
            std::string(ObjectStore::object_type_for_table_name(m_link_view->get_target_table().get_name())) + ")");
}

size_t List::size() const
{
    check_valid();
    return m_link_view ? m_link_view->size() : m_table->size();
}

PropertyType List::get_type() const
{
    check_valid();
    if (m_link_view)
        return PropertyType::Object;
    // A primitive list's type is that of its subtable's single value column, column 0.
    return ObjectSchema::from_column_type(*m_table->get_descriptor(), 0);
}

const ObjectSchema& List::get_object_schema() const
{
    check_valid();
    TESSEL_ASSERT(m_link_view);
    // The schema is looked up by the target table's object type on the first call only. The
    // pointer is then kept, and copies of the list inherit it.
    if (!m_object_schema) {
        TESSEL_ASSERT(get_type() == PropertyType::Object);
        auto object_type = ObjectStore::object_type_for_table_name(m_table->get_name());
        auto it = m_tessel->schema().find(std::string_view(object_type));
        TESSEL_ASSERT(it != m_tessel->schema().end());
        m_object_schema = &*it;
    }
    return *m_object_schema;
}

Query List::get_query() const
{
    // With a link view the query covers just the linked rows of the target table; without one,
    // every row of the subtable is an element, so the whole table is the right scope.
    check_valid();
    if (m_link_view)
        return Query(*m_table, m_link_view);
    return Query(*m_table);
}

// Turns a list position into a row of m_table. If the links are 7 and 2, position 1 gives row 2;
// in a primitive list position and row are the same number.
size_t List::to_row(size_t ndx) const
{
    if (!m_link_view)
        return ndx;
    size_t row = m_link_view->get_target_row_index(ndx);
    // An entry past the target's rows, which damage leaves, reads as npos.
    if (TESSEL_UNLIKELY(row == npos))
        m_link_view->refuse_row_past_bound();
    return row;
}

template <class T>
T List::get(size_t ndx) const
{
    check_index(ndx);
    T value;
    if constexpr (std::is_same_v<T, Row>)
        value = Row(m_table.get(), to_row(ndx));
    else
        value = m_table->get<T>(0, to_row(ndx));
    // A damaged entry or value reads as a stand-in, which the caller never
    // gets.
    m_table->get_alloc().report_damage_met();
    return value;
}

template <class T>
size_t List::find(T const& value) const
{
    check_valid();
    if constexpr (std::is_same_v<T, util::Optional<float>>)
        return m_table->find_first_float(0, value);
    else if constexpr (std::is_same_v<T, util::Optional<double>>)
        return m_table->find_first_double(0, value);
    else
        return m_table->find_first<T>(0, value);
}

// Chooses the typed setter by the exact T; types without a branch of their own, such as optionals,
// go to the generic set. The row must already exist.
template <class T>
void List::set_value(size_t row, T value)
{
    if constexpr (std::is_same_v<T, bool>)
        m_table->set_bool(0, row, value);
    else if constexpr (std::is_same_v<T, int64_t>)
        m_table->set_int(0, row, value);
    else if constexpr (std::is_same_v<T, float>)
        m_table->set_float(0, row, value);
    else if constexpr (std::is_same_v<T, double>)
        m_table->set_double(0, row, value);
    else if constexpr (std::is_same_v<T, StringData>)
        m_table->set_string(0, row, value);
    else if constexpr (std::is_same_v<T, BinaryData>)
        m_table->set_binary(0, row, value);
    else if constexpr (std::is_same_v<T, Timestamp>)
        m_table->set_timestamp(0, row, value);
    else
        m_table->set(0, row, value);
}

template <class T>
void List::add(T value)
{
    check_in_write();
    // Taken before the insertion, so it is the index the new last row will get: 3 for a list of
    // three.
    size_t row = m_table->size();
    m_table->insert_empty_row(row);
    try {
        set_value(row, value);
    }
    catch (...) {
        // The call failed: the list stays as it was.
        m_table->remove(row);
        throw;
    }
}

template <class T>
void List::insert(size_t ndx, T value)
{
    check_in_write();
    check_index(ndx, true);
    m_table->insert_empty_row(ndx);
    try {
        set_value(ndx, value);
    }
    catch (...) {
        // The new row is still at ndx, so removing it moves the later elements back to their old
        // positions.
        m_table->remove(ndx);
        throw;
    }
}

template <class T>
void List::set(size_t ndx, T value)
{
    check_in_write();
    check_index(ndx);
    // No row was added, so unlike add and insert there is none to take back if this throws.
    set_value(ndx, value);
}

size_t List::find_row(const Row& row) const
{
    check_valid();
    // Answers npos for a deleted object, where check_object_type would throw.
    if (!row.is_attached())
        return npos;
    check_object_type(row);
    return m_link_view->find(row.get_index(), 0);
}

void List::add(size_t target_row)
{
    check_in_write();
    m_link_view->add(target_row);
}

void List::add(const Row& row)
{
    // Only the row number is passed on, and the same number in another table would link an
    // unrelated object, so the table is checked while the Row is still at hand.
    check_object_type(row);
    add(row.get_index());
}

// ndx is a position in the list and may equal its size, which appends; target_row is a row of the
// target table.
void List::insert(size_t ndx, size_t target_row)
{
    check_in_write();
    check_index(ndx, true);
    m_link_view->insert(ndx, target_row);
}

void List::insert_row(size_t ndx, const Row& row)
{
    check_object_type(row);
    insert(ndx, row.get_index());
}

void List::set(size_t ndx, size_t target_row)
{
    check_in_write();
    check_index(ndx);
    m_link_view->set(ndx, target_row);
}

void List::set_row(size_t ndx, const Row& row)
{
    check_object_type(row);
    set(ndx, row.get_index());
}

void List::remove(size_t ndx)
{
    check_in_write();
    check_index(ndx);
    if (m_link_view)
        m_link_view->remove(ndx);
    else
        m_table->remove(ndx);
}

void List::remove_all()
{
    check_in_write();
    if (m_link_view)
        m_link_view->clear();
    else
        m_table->clear();
}

void List::delete_all()
{
    check_in_write();
    // Here the linked rows themselves go, where remove_all clears the link view. Primitives have
    // no target rows, so both calls clear the subtable.
    if (m_link_view)
        m_link_view->remove_all_target_rows();
    else
        m_table->clear();
}

Results List::as_results() const
{
    check_valid();
    // No query and an empty sort descriptor: the results are the list's entries, unfiltered.
    if (m_link_view)
        return Results(m_tessel, m_link_view, util::none, SortDescriptor());
    return Results(m_tessel, *m_table);
}

Results List::filter(Query q) const
{
    check_valid();
    // The condition is added to get_query(), so matches stay confined to this list.
    if (m_link_view)
        return Results(m_tessel, m_link_view, get_query().and_query(std::move(q)), SortDescriptor());
    return Results(m_tessel, get_query().and_query(std::move(q)), ViewDescriptorChain());
}

Results List::sort(std::vector<std::pair<std::string, bool>> const& keypaths) const
{
    // as_results() does the validity check for this and the following delegating methods.
    return as_results().sort(keypaths);
}

Results List::snapshot() const
{
    return as_results().snapshot();
}

util::Optional<Mixed> List::max(size_t column)
{
    return as_results().max(column);
}

util::Optional<Mixed> List::min(size_t column)
{
    return as_results().min(column);
}

util::Optional<double> List::average(size_t column)
{
    return as_results().average(column);
}

Mixed List::sum(size_t column)
{
    // Results returns an optional; it is unwrapped here, so callers get a plain Mixed, unlike with
    // max and min.
    return as_results().sum(column).value();
}

NotificationToken List::add_notification_callback(CollectionChangeCallback cb) &
{
    check_valid();
    // A notifier whose callbacks all went has delivered its initial set
    // already: a new callback needs a fresh one.
    if (m_notifier && !m_notifier->have_callbacks())
        m_notifier.reset();
    // Created and registered once; later callbacks share it while it still has any.
    if (!m_notifier) {
        if (base_type(get_type()) == PropertyType::Object)
            m_notifier = _impl::CollectionNotifier::Handle(std::make_shared<_impl::ListNotifier>(m_link_view, m_tessel));
        else
            m_notifier =
                _impl::CollectionNotifier::Handle(std::make_shared<_impl::PrimitiveListNotifier>(m_table, m_tessel));
        _impl::TesselCoordinator::register_notifier(m_notifier);
    }
    uint64_t token = m_notifier->add_callback(std::move(cb));
    // The token pairs the notifier with the callback's number, which tells it apart from others on
    // the same notifier.
    return NotificationToken(m_notifier, token);
}

// Compares identity, not contents: two lists with equal values differ, and two default-constructed
// ones are equal. Link lists into the same target table share m_table, so the link view has to be
// compared as well.
bool List::operator==(const List& other) const noexcept
{
    return m_link_view.get() == other.m_link_view.get() && m_table.get() == other.m_table.get();
}

#define TESSEL_LIST_INSTANTIATE(T)                                                                                    \
    template T List::get<T>(size_t) const;                                                                            \
    template size_t List::find<T>(T const&) const;                                                                    \
    template void List::add<T>(T);                                                                                    \
    template void List::insert<T>(size_t, T);                                                                         \
    template void List::set<T>(size_t, T);
// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. Row gets get alone, since links are added and set through the non-template
// overloads.
TESSEL_RESULTS_TYPES(TESSEL_LIST_INSTANTIATE)
template Row List::get<Row>(size_t) const;
#undef TESSEL_LIST_INSTANTIATE

} // namespace tessel
