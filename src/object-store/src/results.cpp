/*
 * Implements one lazily evaluated collection over a whole table, a query, a list of links or a
 * ready-made view, with m_mode telling which source reads go through. The first read that needs
 * row positions runs the query and turns Mode::Query into Mode::TableView; later reads only sync
 * that view. A list with an ordering takes the same path by way of a query. Filtering and sorting
 * build a new Results and leave this one as it is. set_table_view() swaps in a view computed
 * elsewhere, while a snapshot fixes its view by setting the update policy to Never.
 */
#include <results.hpp>

#include <impl/results_notifier.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_schema.hpp>
#include <object_store.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>
#include <string>

namespace tessel {

namespace {

std::string out_of_bounds_message(const char* what, size_t requested, size_t valid_count)
{
    // An empty collection has no largest index to name.
    if (valid_count == 0)
        return "Requested index " + std::to_string(requested) + " in empty " + what;
    // Index 5 in a collection of 3 reads "Requested index 5 greater than max 2". With a count of 0
    // the subtraction would wrap to the largest size_t, hence the separate case above.
    return "Requested index " + std::to_string(requested) + " greater than max " + std::to_string(valid_count - 1);
}

} // namespace

Results::OutOfBoundsIndexException::OutOfBoundsIndexException(size_t r, size_t c)
    : std::out_of_range(out_of_bounds_message("Results", r, c))
    , requested(r)
    , valid_count(c)
{
}

namespace {

std::string unsupported_message(size_t column, const Table* table, const char* operation, PropertyType& type,
                                StringData& name)
{
    type = ObjectSchema::from_column_type(*table->get_descriptor(), column);
    name = table->get_column_name(column);
    const char* type_name = string_for_property_type(type);
    // A table of the group holds objects, so its column has a property name worth showing. A table
    // outside the group is the storage of a list of values, where only the element type means
    // something: "Cannot sum 'string' array: operation not supported".
    if (table->get_index_in_group() != npos)
        return std::string("Cannot ") + operation + " property '" + std::string(name) +
               "': operation not supported for '" + type_name + "' properties";
    return std::string("Cannot ") + operation + " '" + type_name + "' array: operation not supported";
}

} // namespace

Results::UnsupportedColumnTypeException::UnsupportedColumnTypeException(size_t column, const Table* table,
                                                                        const char* operation)
    : std::logic_error(unsupported_message(column, table, operation, property_type, column_name))
    , column_index(column)
{
}

Results::Results() = default;

Results::Results(std::shared_ptr<Tessel> t, Table& table)
    : m_tessel(std::move(t))
    , m_table(&table)
    , m_mode(Mode::Table)
{
}

// The table comes from m_query, not from `q`, which has been moved from by then. This needs
// m_query to be declared before m_table in the class, because members are initialized in
// declaration order.
Results::Results(std::shared_ptr<Tessel> t, Query q, ViewDescriptorChain o)
    : m_tessel(std::move(t))
    , m_query(std::move(q))
    , m_table(m_query.get_table())
    , m_descriptor_ordering(std::move(o))
    , m_mode(Mode::Query)
{
}

// As with the query constructor, the target table is read from the member and not from the
// moved-from argument, so m_link_view has to be declared before m_table.
Results::Results(std::shared_ptr<Tessel> t, LinkViewRef lv, util::Optional<Query> q, SortDescriptor s)
    : m_tessel(std::move(t))
    , m_link_view(std::move(lv))
    , m_table(&m_link_view->get_target_table())
    , m_mode(Mode::LinkView)
{
    m_descriptor_ordering.append_sort(s);
    // With a query, reads go through the query from the start. m_link_view stays set all the same,
    // so is_valid() still notices when the list's object is gone.
    if (q) {
        m_query = std::move(*q);
        m_mode = Mode::Query;
    }
}

Results::Results(std::shared_ptr<Tessel> t, TableView tv, ViewDescriptorChain o)
    : m_tessel(std::move(t))
    , m_table_view(std::move(tv))
    , m_descriptor_ordering(std::move(o))
    , m_mode(Mode::TableView)
{
    // A detached view is not asked for its parent table; m_table then stays null.
    if (m_table_view.is_attached())
        m_table = TableRef(m_table_view.get_parent());
}

// The notifier is left out on purpose: it is tied to the object it was made for, and the copy gets
// one of its own when prepare_async() runs on it.
Results::Results(const Results& other)
    : m_tessel(other.m_tessel)
    , m_object_schema(other.m_object_schema)
    , m_query(other.m_query)
    , m_table_view(other.m_table_view)
    , m_link_view(other.m_link_view)
    , m_table(other.m_table)
    , m_descriptor_ordering(other.m_descriptor_ordering)
    , m_mode(other.m_mode)
    , m_update_policy(other.m_update_policy)
    , m_has_used_table_view(other.m_has_used_table_view)
    , m_wants_background_updates(other.m_wants_background_updates)
{
}

Results& Results::operator=(const Results& other)
{
    // The object is destroyed and rebuilt in place, so self-assignment has to be caught first;
    // otherwise the source would be destroyed before it is copied. The destructor also drops this
    // object's own notifier, which belongs to the old contents.
    if (this != &other) {
        this->~Results();
        new (this) Results(other);
    }
    return *this;
}

// The mode is copied and not reset, so the source still names a mode whose table or view has been
// moved away. It should only be destroyed or assigned to afterwards.
Results::Results(Results&& other)
    : m_tessel(std::move(other.m_tessel))
    , m_object_schema(other.m_object_schema)
    , m_query(std::move(other.m_query))
    , m_table_view(std::move(other.m_table_view))
    , m_link_view(std::move(other.m_link_view))
    , m_table(std::move(other.m_table))
    , m_descriptor_ordering(std::move(other.m_descriptor_ordering))
    , m_notifier(std::move(other.m_notifier))
    , m_mode(other.m_mode)
    , m_update_policy(other.m_update_policy)
    , m_has_used_table_view(other.m_has_used_table_view)
    , m_wants_background_updates(other.m_wants_background_updates)
{
    // The notifier moved along still refers to `other` as its target and has to be told the new
    // address. This comes last, when every member is already in place.
    if (m_notifier)
        static_cast<_impl::ResultsNotifier&>(*m_notifier).target_results_moved(other, *this);
}

Results& Results::operator=(Results&& other)
{
    if (this != &other) {
        // Destroying the old value first unregisters its notifier; the constructor then takes over
        // the notifier of `other` and redirects it here.
        this->~Results();
        new (this) Results(std::move(other));
    }
    return *this;
}

Results::~Results()
{
    // Unregister first: the listener must not read a half-destroyed target.
    m_notifier.reset();
}

bool Results::is_valid() const
{
    if (m_tessel)
        m_tessel->check_thread();
    // Without a table there is nothing that could have been deleted, so default-constructed
    // Results count as valid and read as empty.
    if (!m_table)
        return true;
    if (!m_table->is_attached())
        return false;
    // The rows of a list or of an object's backlinks go with that object,
    // though their table stays: once it is gone (deleted, or back after a
    // rollback, which leaves its accessors gone) these Results are gone as
    // its List is. A snapshot keeps the rows it holds.
    if (m_update_policy == UpdatePolicy::Never)
        return true;
    if (m_link_view && !m_link_view->is_attached())
        return false;
    switch (m_mode) {
        case Mode::Query:
            return !m_query.source_is_gone();
        case Mode::TableView:
            return !m_table_view.source_is_gone();
        default:
            return true;
    }
}

void Results::check_readable() const
{
    if (!is_valid())
        throw InvalidatedException();
}

void Results::check_in_write() const
{
    check_readable();
    // Results without a Tessel, such as default-constructed ones, are refused as well, since there
    // is no transaction they could be part of.
    if (!m_tessel || !m_tessel->is_in_transaction())
        throw InvalidTransactionException("Must be in a write transaction");
}

// Returns true when the link view can be read directly. With an ordering the list's own order is
// not the answer, so these Results become a query over the list and then a table view, and false
// sends the caller on to its view branch. The change lasts: later calls find Mode::TableView.
bool Results::update_linkview()
{
    // A snapshot never gets here, because snapshot() turns a link view into a query before it sets
    // the policy to Never.
    TESSEL_ASSERT(m_update_policy == UpdatePolicy::Auto);
    if (m_descriptor_ordering.is_empty())
        return true;
    // get_query() chooses by m_mode, so it must run before the mode changes; afterwards it would
    // return the old m_query instead of a query over the list.
    m_query = get_query();
    m_mode = Mode::Query;
    update_tableview();
    return false;
}

// Makes m_table_view current for the modes that read through it and leaves the others alone.
// Callers may rely on the view only if the mode was Query or TableView.
void Results::update_tableview(bool wants_notifications)
{
    // A snapshot must keep the rows it was taken with, so its view is never synced again. Its mode
    // is TableView already, as snapshot() builds the view before it sets this policy.
    if (m_update_policy == UpdatePolicy::Never) {
        TESSEL_ASSERT(m_mode == Mode::TableView);
        return;
    }
    switch (m_mode) {
        case Mode::Empty:
        case Mode::Table:
        case Mode::LinkView:
            return;
        case Mode::Query:
            // The query may itself run over another view or list, which has to be up to date
            // before its rows are searched.
            m_query.sync_view_if_needed();
            m_table_view = m_query.find_all(m_descriptor_ordering);
            m_mode = Mode::TableView;
            [[fallthrough]];
        case Mode::TableView:
            if (wants_notifications)
                prepare_async(false);
            // set_table_view() reads this flag to learn whether the view it replaces was of use to
            // anyone.
            m_has_used_table_view = true;
            m_table_view.sync_if_needed();
            break;
    }
}

size_t Results::size()
{
    check_readable();
    switch (m_mode) {
        case Mode::Empty:
            return 0;
        case Mode::Table:
            return m_table->size();
        case Mode::LinkView:
            return m_link_view->size();
        case Mode::Query:
            m_query.sync_view_if_needed();
            // Counting needs no view, so the mode stays Query and a later read still has to run
            // the query. A distinct depends on comparing the rows with each other, so in that case
            // the view is built and its size taken.
            if (!m_descriptor_ordering.will_apply_distinct())
                return m_query.count(m_descriptor_ordering);
            [[fallthrough]];
        case Mode::TableView:
            update_tableview();
            return m_table_view.size();
    }
    TESSEL_UNREACHABLE();
}

namespace {

// Lists of values are stored as a table of their own with the elements in column 0, so the row is
// the element's position.
template <class T>
T read_cell(const Table& table, size_t row)
{
    return table.get<T>(0, row);
}

} // namespace

template <class T>
util::Optional<T> Results::detached_value()
{
    // The entry exists: a detached row, a default value, or an empty
    // optional value.
    if constexpr (std::is_same_v<T, Row>)
        return Row();
    else
        return util::Optional<T>(T{});
}

template <class T>
util::Optional<T> Results::try_get_value(size_t row)
{
    // A Row is just an accessor to the position, so no cell is read. Every other type is read from
    // the list's value column.
    if constexpr (std::is_same_v<T, Row>) {
        return Row(m_table.get(), row);
    }
    else {
        auto value = read_cell<T>(*m_table, row);
        // A damaged value reads as a stand-in, which the caller never gets.
        m_table->get_alloc().report_damage_met();
        return value;
    }
}

// Has three outcomes: none when the index is past the end, npos when the entry exists but its row
// is gone, and otherwise the row in m_table. In a snapshot of three objects whose second was
// deleted, index 1 gives npos and index 3 gives none.
util::Optional<size_t> Results::try_get_row_index(size_t index)
{
    check_readable();
    switch (m_mode) {
        case Mode::Empty:
            return util::none;
        case Mode::Table:
            if (index < m_table->size())
                return index;
            return util::none;
        case Mode::LinkView:
            // When this returns false the mode has become TableView, and the fall through reads
            // the ordered view instead of the list.
            if (update_linkview()) {
                if (index >= m_link_view->size())
                    return util::none;
                size_t row = m_link_view->get_target_row_index(index);
                // An entry past the target's rows, which damage leaves,
                // reads as npos: not a detached row, a refusal.
                if (TESSEL_UNLIKELY(row == npos))
                    m_link_view->refuse_row_past_bound();
                return row;
            }
            [[fallthrough]];
        case Mode::Query:
        case Mode::TableView:
            update_tableview();
            if (index < m_table_view.size()) {
                // Only a snapshot can hold entries without a row here; any other view has just
                // been synced with its table.
                if (m_update_policy == UpdatePolicy::Never && !m_table_view.is_row_attached(index))
                    return npos;
                return m_table_view.get_source_ndx(index);
            }
            return util::none;
    }
    TESSEL_UNREACHABLE();
}

// Translates the outcomes of try_get_row_index(): none stays none, npos becomes a detached row or
// default value, and a real row is read. The npos test must come before the read, as npos is no
// row of the table.
template <class T>
util::Optional<T> Results::try_get(size_t index)
{
    auto row = try_get_row_index(index);
    if (!row)
        return util::none;
    if (*row == npos)
        return detached_value<T>();
    return try_get_value<T>(*row);
}

// The result can be npos for a snapshot entry whose object was deleted; only an index past the end
// throws.
size_t Results::get_row_index(size_t index)
{
    if (auto row = try_get_row_index(index))
        return *row;
    throw OutOfBoundsIndexException(index, size());
}

template <class T>
T Results::get(size_t index)
{
    // The outer optional tells whether the index exists. For a nullable element type a null
    // element is therefore returned as a value and does not count as out of bounds.
    if (auto value = try_get<T>(index))
        return std::move(*value);
    throw OutOfBoundsIndexException(index, size());
}

util::Optional<Row> Results::first()
{
    // Empty Results give none, while a snapshot whose first object was deleted gives a detached
    // row.
    return try_get<Row>(0);
}

size_t Results::index_of_row(const Row& row)
{
    if (!row.is_attached())
        throw DetatchedAccessorException();
    // Row numbers mean something only within one table; without this check, row 4 of another type
    // would match this table's row 4.
    if (m_table && row.get_table() != m_table.get())
        throw IncorrectTableException(ObjectStore::object_type_for_table_name(m_table->get_name()),
                                      ObjectStore::object_type_for_table_name(row.get_table()->get_name()));
    size_t row_ndx = row.get_index();
    switch (m_mode) {
        case Mode::Empty:
            return npos;
        // A whole table is listed in row order, so the row number is already the position.
        case Mode::Table:
            return row_ndx;
        case Mode::LinkView:
            if (update_linkview())
                return m_link_view->find(row_ndx, 0);
            [[fallthrough]];
        case Mode::Query:
        case Mode::TableView:
            update_tableview();
            TESSEL_ASSERT(row_ndx < m_table->size());
            // The view is searched from the front, so the cost grows with its size and the first
            // match wins.
            for (size_t i = 0, n = m_table_view.size(); i < n; ++i) {
                if (m_table_view.get_source_ndx(i) == row_ndx)
                    return i;
            }
            return npos;
    }
    TESSEL_UNREACHABLE();
}

template <class T>
size_t Results::find_in_table(T value) const
{
    // Nullable floats and doubles go through search functions of their own; the other types share
    // the find_first template.
    if constexpr (std::is_same_v<T, util::Optional<float>>)
        return m_table->find_first_float(0, value);
    else if constexpr (std::is_same_v<T, util::Optional<double>>)
        return m_table->find_first_double(0, value);
    else
        return m_table->find_first<T>(0, value);
}

template <class T>
size_t Results::find_in_view(T value) const
{
    return m_table_view.find_first<T>(0, value);
}

template <class T>
size_t Results::index_of(T value)
{
    check_readable();
    switch (m_mode) {
        case Mode::Empty:
            return npos;
        case Mode::Table:
            return find_in_table(value);
        case Mode::LinkView:
            // Lists of links hold objects, whose position index_of_row() finds; a search by value
            // has no meaning for them.
            TESSEL_UNREACHABLE();
        case Mode::Query:
        case Mode::TableView:
            update_tableview();
            return find_in_view(value);
    }
    TESSEL_UNREACHABLE();
}

// Gives a query selecting the rows of these Results, whatever the mode. The ordering in
// m_descriptor_ordering is not added here, so sort(), filter() and apply_ordering() pass the chain
// on beside the query.
Query Results::get_query() const
{
    check_readable();
    switch (m_mode) {
        case Mode::Empty:
        case Mode::Query:
            return m_query;
        case Mode::Table:
            return Query(*m_table);
        case Mode::LinkView:
            // Passing the link view limits the query to the rows in the list instead of the whole
            // target table.
            return Query(*m_table, m_link_view);
        case Mode::TableView: {
            if (m_table_view.get_query().get_table())
                return m_table_view.get_query();
            // A view without a query (backlinks, say): the query runs over
            // its own copy of the rows.
            if (m_update_policy == UpdatePolicy::Auto)
                m_table_view.sync_if_needed();
            return Query(*m_table, std::unique_ptr<TableViewBase>(new TableView(m_table_view)));
        }
    }
    TESSEL_UNREACHABLE();
}

StringData Results::get_object_type() const noexcept
{
    if (!m_table)
        return StringData();
    return ObjectStore::object_type_for_table_name(m_table->get_name());
}

const ObjectSchema& Results::get_object_schema() const
{
    check_readable();
    // The lookup by type name is done once and a pointer into the Tessel's schema is kept. Copies
    // and moves of these Results carry the same pointer along.
    if (!m_object_schema) {
        TESSEL_ASSERT(m_tessel);
        auto it = m_tessel->schema().find(std::string_view(get_object_type()));
        TESSEL_ASSERT(it != m_tessel->schema().end());
        m_object_schema = &*it;
    }
    return *m_object_schema;
}

PropertyType Results::get_type() const
{
    check_readable();
    switch (m_mode) {
        case Mode::Empty:
        case Mode::LinkView:
            return PropertyType::Object;
        default:
            // Tables in the group hold objects. A table outside it holds the values of a list, and
            // its column 0 gives the element type with its flags.
            if (m_table->get_index_in_group() != npos)
                return PropertyType::Object;
            return ObjectSchema::from_column_type(*m_table->get_descriptor(), 0);
    }
}

bool Results::is_in_table_order() const
{
    switch (m_mode) {
        case Mode::Empty:
        case Mode::Table:
            return true;
        case Mode::LinkView:
            return false;
        case Mode::Query:
            // A restricted query takes its rows from a list or view, in that source's order.
            // Otherwise only a sort can break table order: a distinct or a limit drops rows
            // without moving the rest.
            if (m_query.is_restricted())
                return false;
            return !m_descriptor_ordering.will_apply_sort();
        case Mode::TableView:
            return m_table_view.is_in_table_order();
    }
    TESSEL_UNREACHABLE();
}

// Each mode that writes calls check_in_write() itself, so clearing empty Results is a no-op that
// needs no transaction.
void Results::clear()
{
    switch (m_mode) {
        case Mode::Empty:
            return;
        case Mode::Table:
            check_in_write();
            // A query-based file removes the rows through a view of the whole table instead of
            // clearing the table. The temporary starts in Mode::Query, so the nested call takes
            // the view branch and does not come back here.
            if (m_tessel->is_query_based())
                Results(m_tessel, Query(*m_table)).clear();
            else
                m_table->clear();
            return;
        case Mode::LinkView:
            check_in_write();
            m_link_view->remove_all_target_rows();
            return;
        case Mode::Query:
        case Mode::TableView:
            check_in_write();
            // The view must be current before its rows are removed, or rows that no longer match
            // could go and new matches stay.
            update_tableview();
            if (m_update_policy == UpdatePolicy::Auto) {
                m_table_view.clear(RowRemovalMode::move_last_over);
            }
            else {
                // The snapshot keeps its entries; they read as detached.
                TableView copy(m_table_view);
                copy.clear(RowRemovalMode::move_last_over);
            }
            return;
    }
}

Results Results::snapshot() const&
{
    // Checking first means invalidated Results throw before anything is copied. The rvalue
    // overload then works on the copy, so this object keeps its mode, notifier and policy.
    check_readable();
    return Results(*this).snapshot();
}

// Consumes this object: the view is built in place and then moved into the result.
Results Results::snapshot() &&
{
    check_readable();
    switch (m_mode) {
        case Mode::Empty:
            return Results();
        case Mode::Table:
        case Mode::LinkView:
            // The query has to be taken while the mode still names the table or list, since
            // get_query() chooses by mode.
            m_query = get_query();
            m_mode = Mode::Query;
            [[fallthrough]];
        case Mode::Query:
        case Mode::TableView:
            // This must come before the policy is set to Never, after which update_tableview()
            // returns without building anything. Passing false avoids registering a notifier that
            // would be dropped at once.
            update_tableview(false);
            // A notifier must not outlive the change of policy: set_table_view() asserts that the
            // policy is Auto, and a new view would replace the snapshot's rows.
            m_notifier.reset();
            m_update_policy = UpdatePolicy::Never;
            return std::move(*this);
    }
    TESSEL_UNREACHABLE();
}

// Registers the notifier that keeps these Results up to date in the background, at most one per
// object. With `for_callback` the caller depends on it, so each obstacle throws. Without it the
// notifier is only a speed-up for reads, and an obstacle means returning quietly.
void Results::prepare_async(bool for_callback)
{
    if (m_notifier)
        return;
    if (m_tessel->config().immutable()) {
        if (for_callback)
            throw InvalidTransactionException("Cannot create asynchronous query for immutable Tessels");
        return;
    }
    if (m_tessel->is_in_transaction()) {
        if (for_callback)
            throw InvalidTransactionException("Cannot create asynchronous query while in a write transaction");
        return;
    }
    if (m_update_policy == UpdatePolicy::Never) {
        if (for_callback)
            throw std::logic_error("Cannot create asynchronous query for snapshotted Results.");
        return;
    }
    if (!for_callback) {
        if (!m_tessel->can_deliver_notifications())
            return;
        // With neither a query nor an ordering there is no search whose result could be prepared
        // ahead of time.
        if (!m_query.get_table() && m_descriptor_ordering.is_empty())
            return;
        // The values of a list live in a subtable that goes with its
        // object, and a background copy of a query over it cannot follow
        // it there: such results re-run where they are read.
        if (m_table && m_table->get_index_in_group() == npos)
            return;
    }
    // set_table_view() may set this back to false later, when a view it replaces was never read.
    m_wants_background_updates = true;
    m_notifier = _impl::CollectionNotifier::Handle(std::make_shared<_impl::ResultsNotifier>(*this));
    _impl::TesselCoordinator::register_notifier(m_notifier);
}

NotificationToken Results::add_notification_callback(CollectionChangeCallback cb) &
{
    // With true this either throws or leaves m_notifier set, so the dereference below needs no
    // check of its own.
    prepare_async(true);
    uint64_t token = m_notifier->add_callback(std::move(cb));
    return NotificationToken(m_notifier, token);
}

// Replaces the view with one that is already computed. The policy must be Auto, as a snapshot
// never changes its rows.
void Results::set_table_view(Results& results, TableView&& tv)
{
    TESSEL_ASSERT(results.m_update_policy == UpdatePolicy::Auto);
    // Background updates stay wanted only if the previous view was read. If view A arrives and
    // nothing calls update_tableview() before view B does, the flag is false on B's arrival. The
    // first view replaces a query or list, not a view, so there is nothing to judge yet.
    if (results.m_mode == Mode::TableView)
        results.m_wants_background_updates = results.m_has_used_table_view;
    results.m_table_view = std::move(tv);
    results.m_mode = Mode::TableView;
    // The new view counts as unread until update_tableview() uses it. This must follow the test
    // above, which needs the old value.
    results.m_has_used_table_view = false;
    // A view behind its table would be recomputed by the next read, which would undo the gain of
    // handing over a finished one.
    TESSEL_ASSERT(results.m_table_view.is_in_sync());
    TESSEL_ASSERT(results.m_table_view.is_attached());
}

// --- Ordering and filtering ---

Results Results::filter(Query&& q) const
{
    // The ordering runs after the combined query, so a limit would be applied too late. For the
    // values 1 to 5 limited to 2, keeping those above 1 should give 2 alone, but filtering first
    // and limiting after gives 2 and 3.
    if (m_descriptor_ordering.will_apply_limit())
        throw UnimplementedOperationException("Filtering a Results with a limit is not yet implemented");
    // The chain is passed on unchanged, so filtered Results keep the sort of these.
    return Results(m_tessel, get_query().and_query(std::move(q)), m_descriptor_ordering);
}

namespace {

// The columns along a dot-separated key path, from `object_schema` on.
std::vector<size_t> parse_key_path(StringData keypath, const Schema& schema, const ObjectSchema* object_schema)
{
    auto fail = [&](const std::string& detail) {
        throw std::invalid_argument("Cannot sort on key path '" + std::string(keypath) + "': " + detail + ".");
    };
    std::string_view path(keypath.data() ? keypath.data() : "", keypath.size());
    if (path.empty())
        fail("missing property name");
    std::vector<size_t> columns;
    size_t begin = 0;
    // Each round takes one step of the path. For "owner.age" the first finds the link `owner` and
    // moves on to its target type with `begin` at 6; the second finds no further dot, adds the
    // column of `age` and returns both.
    while (true) {
        size_t end = path.find('.', begin);
        bool last = end == std::string_view::npos;
        if (last)
            end = path.size();
        std::string_view step = path.substr(begin, end - begin);
        // The second test catches a trailing dot early. For "age." the dot is at 3 and the size is
        // 4, so the message speaks of a missing name and not of `age` having to come last.
        if (step.empty() || (!last && end + 1 == path.size()))
            fail("missing property name");
        const Property* prop = object_schema->property_for_name(step);
        std::string name = object_schema->name + "." + std::string(step);
        if (!prop)
            fail("property '" + name + "' does not exist");
        if (is_array(prop->type) || base_type(prop->type) == PropertyType::Data)
            fail("property '" + name + "' is of unsupported type '" + string_for_property_type(prop->type) + "'");
        // A link is a step to another type and has no value to sort by, while any other property
        // leads nowhere. So all steps but the last must be links, and the last must not be one.
        bool is_link = base_type(prop->type) == PropertyType::Object;
        if (is_link && last)
            fail("property '" + name + "' of type 'object' cannot be the final property in the key path");
        if (!is_link && !last)
            fail("property '" + name + "' of type '" + prop->type_string() +
                 "' may only be the final property in the key path");
        // The column must already be matched with the file, because table_column is npos until
        // then.
        columns.push_back(prop->table_column);
        if (last)
            return columns;
        // Relies on the schema containing the target type of each of its links.
        object_schema = &*schema.find(prop->object_type);
        begin = end + 1;
    }
}

} // namespace

Results Results::sort(std::vector<std::pair<std::string, bool>> const& keypaths) const
{
    if (keypaths.empty())
        return *this;
    PropertyType type = get_type();
    // A list of values has no properties, so the only key accepted is "self", which stands for
    // column 0 of the list's table.
    if (type != PropertyType::Object) {
        if (keypaths.size() != 1)
            throw std::invalid_argument(std::string("Cannot sort array of '") + string_for_property_type(type) +
                                        "' on more than one key path");
        if (keypaths[0].first != "self")
            throw std::invalid_argument("Cannot sort on key path '" + keypaths[0].first + "': arrays of '" +
                                        string_for_property_type(type) + "' can only be sorted on 'self'");
        return sort(SortDescriptor(*m_table, {{0}}, {keypaths[0].second}));
    }
    std::vector<std::vector<size_t>> columns;
    std::vector<bool> ascending;
    for (auto& keypath : keypaths) {
        // Each path starts again from the type of these Results. `columns` and `ascending` grow
        // together, so entry i of both describes the same key.
        columns.push_back(parse_key_path(keypath.first, m_tessel->schema(), &get_object_schema()));
        ascending.push_back(keypath.second);
    }
    return sort(SortDescriptor(*m_table, std::move(columns), std::move(ascending)));
}

Results Results::sort(SortDescriptor&& sort) const
{
    // The link view is kept and not turned into a query yet; update_linkview() does that when the
    // sorted rows are first asked for.
    if (m_mode == Mode::LinkView)
        return Results(m_tessel, m_link_view, util::none, std::move(sort));
    // The chain is copied because this object keeps its own ordering; only the new Results gets
    // the added sort.
    ViewDescriptorChain ordering(m_descriptor_ordering);
    ordering.append_sort(sort);
    return Results(m_tessel, get_query(), std::move(ordering));
}

// Adds the given descriptors after those already present, in the order they come, and leaves this
// object's chain as it is.
Results Results::apply_ordering(ViewDescriptorChain&& ordering)
{
    ViewDescriptorChain combined(m_descriptor_ordering);
    for (size_t i = 0; i < ordering.size(); ++i) {
        const BaseDescriptor* d = ordering[i];
        // The chain hands out base pointers, and the kind at the same index tells which type the
        // descriptor really has. Each cast is valid only under its own kind.
        switch (ordering.get_kind_at(i)) {
            case kind_Sort:
                combined.append_sort(static_cast<const SortDescriptor&>(*d));
                break;
            case kind_Distinct:
                combined.append_distinct(static_cast<const ColumnsDescriptor&>(*d));
                break;
            case kind_Limit:
                combined.append_limit(static_cast<const LimitDescriptor&>(*d));
                break;
            case kind_Include:
                combined.append_include(static_cast<const IncludeDescriptor&>(*d));
                break;
        }
    }
    return Results(m_tessel, get_query(), std::move(combined));
}

// --- Aggregates ---

void Results::prepare_for_aggregate(size_t column, const char* name)
{
    if (column >= m_table->get_column_count())
        throw OutOfBoundsIndexException(column, m_table->get_column_count());
    switch (m_mode) {
        case Mode::LinkView:
            // Even an unordered list is turned into a view here, because aggregates run on a Table
            // or a TableView only. Unlike in update_linkview(), this happens with an empty
            // ordering too.
            m_query = get_query();
            m_mode = Mode::Query;
            update_tableview();
            break;
        case Mode::Query:
        case Mode::TableView:
            update_tableview();
            break;
        default:
            break;
    }
    // Timestamps pass for every operation, since max and min accept them; sum and average refuse
    // them in their own callbacks.
    switch (m_table->get_column_type(column)) {
        case type_Int:
        case type_Float:
        case type_Double:
        case type_Timestamp:
            return;
        default:
            throw UnsupportedColumnTypeException(column, m_table.get(), name);
    }
}

// Picks the callback that fits the column's type and runs it on the table or the view. The
// callbacks are generic, because both classes are passed to them, and only one of the four is
// called.
template <class Int, class Float, class Double, class Time>
util::Optional<Mixed> Results::aggregate(size_t column, const char* name, Int agg_int, Float agg_float,
                                         Double agg_double, Time agg_timestamp)
{
    check_readable();
    if (!m_table)
        return util::none;
    prepare_for_aggregate(column, name);
    // After prepare_for_aggregate() these Results are either a whole table or an up-to-date view,
    // so two cases are enough.
    auto run = [&](auto&& f) -> util::Optional<Mixed> {
        if (m_mode == Mode::Table)
            return f(*m_table);
        return f(m_table_view);
    };
    switch (m_table->get_column_type(column)) {
        case type_Int:
            return run(agg_int);
        case type_Float:
            return run(agg_float);
        case type_Double:
            return run(agg_double);
        case type_Timestamp:
            return run(agg_timestamp);
        default:
            TESSEL_UNREACHABLE();
    }
}

namespace {

// A value only when the engine names a row for it.
template <class T>
util::Optional<Mixed> found(T value, size_t ndx)
{
    if (ndx == npos)
        return util::none;
    return Mixed(value);
}

} // namespace

util::Optional<Mixed> Results::max(size_t column)
{
    // Starts as npos and is set by the engine to the row holding the maximum. If no row is named,
    // found() gives none and the value returned beside it is ignored.
    size_t ndx = npos;
    return aggregate(
        column, "max", [&](auto& t) { auto v = t.maximum_int(column, &ndx); return found(v, ndx); },
        [&](auto& t) { auto v = t.maximum_float(column, &ndx); return found(v, ndx); },
        [&](auto& t) { auto v = t.maximum_double(column, &ndx); return found(v, ndx); },
        [&](auto& t) { auto v = t.maximum_timestamp(column, &ndx); return found(v, ndx); });
}

util::Optional<Mixed> Results::min(size_t column)
{
    size_t ndx = npos;
    return aggregate(
        column, "min", [&](auto& t) { auto v = t.minimum_int(column, &ndx); return found(v, ndx); },
        [&](auto& t) { auto v = t.minimum_float(column, &ndx); return found(v, ndx); },
        [&](auto& t) { auto v = t.minimum_double(column, &ndx); return found(v, ndx); },
        [&](auto& t) { auto v = t.minimum_timestamp(column, &ndx); return found(v, ndx); });
}

util::Optional<Mixed> Results::sum(size_t column)
{
    // No row index is asked for here, so the engine's sum is returned as a value even when there
    // are no rows. None comes back only when these Results have no table.
    return aggregate(
        column, "sum", [&](auto& t) { return util::Optional<Mixed>(Mixed(t.sum_int(column))); },
        [&](auto& t) { return util::Optional<Mixed>(Mixed(t.sum_float(column))); },
        [&](auto& t) { return util::Optional<Mixed>(Mixed(t.sum_double(column))); },
        [&](auto&) -> util::Optional<Mixed> { throw UnsupportedColumnTypeException(column, m_table.get(), "sum"); });
}

util::Optional<double> Results::average(size_t column)
{
    // Receives the number of values averaged. It tells an average of 0 from having nothing to
    // average, which gives none.
    size_t count = 0;
    auto value = aggregate(
        column, "average",
        [&](auto& t) { return util::Optional<Mixed>(Mixed(t.average_int(column, &count))); },
        [&](auto& t) { return util::Optional<Mixed>(Mixed(t.average_float(column, &count))); },
        [&](auto& t) { return util::Optional<Mixed>(Mixed(t.average_double(column, &count))); },
        [&](auto&) -> util::Optional<Mixed> {
            throw UnsupportedColumnTypeException(column, m_table.get(), "average");
        });
    if (!value || count == 0)
        return util::none;
    return value->get_double();
}

// These templates are defined in this file, so each type that callers use has to be instantiated
// here or linking fails. Row is listed apart with get and try_get only, since a row's position
// comes from index_of_row().
#define TESSEL_RESULTS_INSTANTIATE(T)                                                                                 \
    template T Results::get<T>(size_t);                                                                               \
    template util::Optional<T> Results::try_get<T>(size_t);                                                          \
    template size_t Results::index_of<T>(T);
TESSEL_RESULTS_TYPES(TESSEL_RESULTS_INSTANTIATE)
template Row Results::get<Row>(size_t);
template util::Optional<Row> Results::try_get<Row>(size_t);
#undef TESSEL_RESULTS_INSTANTIATE

} // namespace tessel
