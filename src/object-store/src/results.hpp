/*
 * Presents one source of rows or values as a collection that is read by position, searched,
 * aggregated or narrowed into further collections. filter and sort are const and return a new
 * Results, so calls can be chained from one that stays as it is. Private helpers split a read in
 * two: one maps a position to a table row, another takes a table row to a value. The member
 * templates are only declared, and the type list at the end names the instantiations callers link
 * against.
 */
#ifndef TESSEL_OBJECT_STORE_RESULTS_HPP
#define TESSEL_OBJECT_STORE_RESULTS_HPP

#include <impl/collection_notifier.hpp>
#include <property.hpp>

#include <tessel/binary_data.hpp>
#include <tessel/link_view.hpp>
#include <tessel/mixed.hpp>
#include <tessel/query.hpp>
#include <tessel/row.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/table_view.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/optional.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessel {

// Used below only through pointers, references and shared_ptr, so a forward declaration is enough.
class ObjectSchema;
class Tessel;

namespace _impl {
class ResultsNotifier;
} // namespace _impl

// A live, ordered collection of the rows of one object type (or of the values
// of a list of primitives): a whole table, a query with its ordering, a link
// list or a ready view, kept current at each read. Belongs to the thread of
// its handle; only its notifier's listener reads m_wants_background_updates.
class Results {
public:
    enum class Mode : uint32_t {
        Empty = 0,
        Table = 1,
        Query = 2,
        LinkView = 3,
        TableView = 4,
    };
    enum class UpdatePolicy : uint32_t {
        Auto = 0,
        Never = 1,
    };

    Results();
    Results(std::shared_ptr<Tessel> t, Table& table);
    Results(std::shared_ptr<Tessel> t, Query q, ViewDescriptorChain o = {});
    Results(std::shared_ptr<Tessel> t, LinkViewRef lv, util::Optional<Query> q = {}, SortDescriptor s = {});
    Results(std::shared_ptr<Tessel> t, TableView tv, ViewDescriptorChain o = {});
    Results(const Results&);
    Results& operator=(const Results&);
    Results(Results&&);
    Results& operator=(Results&&);
    ~Results();

    const std::shared_ptr<Tessel>& get_tessel() const noexcept
    {
        return m_tessel;
    }
    Mode get_mode() const noexcept
    {
        return m_mode;
    }
    const ViewDescriptorChain& get_descriptor_ordering() const noexcept
    {
        return m_descriptor_ordering;
    }
    // The table of the elements; null for an empty result.
    const TableRef& get_table() const noexcept
    {
        return m_table;
    }
    // The link list of a link-list result, else null.
    const LinkViewRef& get_linkview() const noexcept
    {
        return m_link_view;
    }

    bool is_valid() const;
    size_t size();

    template <class T>
    T get(size_t index);
    // For a nullable T such as util::Optional<int64_t> the result is two optionals deep: the outer
    // one tells whether there is an element, the inner one whether its value is null.
    template <class T>
    util::Optional<T> try_get(size_t index);
    util::Optional<Row> first();
    // The table row of the element at `index`, without a row accessor: npos
    // for a snapshot's element whose row went, OutOfBoundsIndexException
    // past the end.
    size_t get_row_index(size_t index);

    size_t index_of_row(const Row& row);
    template <class T>
    size_t index_of(T value);

    Query get_query() const;
    const ObjectSchema& get_object_schema() const;
    StringData get_object_type() const noexcept;
    PropertyType get_type() const;
    bool is_in_table_order() const;

    void clear();
    // An lvalue selects this const overload and stays usable; a temporary or a Results passed
    // through std::move selects the && one, which is free to take over its state.
    Results snapshot() const&;
    Results snapshot() &&;

    Results filter(Query&& q) const;
    Results sort(std::vector<std::pair<std::string, bool>> const& keypaths) const;
    Results sort(SortDescriptor&& sort) const;
    // Not const, unlike filter and sort, so it needs a Results the caller may modify.
    Results apply_ordering(ViewDescriptorChain&& ordering);

    util::Optional<Mixed> max(size_t column);
    util::Optional<Mixed> min(size_t column);
    util::Optional<Mixed> sum(size_t column);
    // A double whatever the column's type, while the other three carry their result in a Mixed.
    util::Optional<double> average(size_t column);

    // The trailing & rejects a temporary Results at compile time, since that would be gone at the
    // end of the statement.
    NotificationToken add_notification_callback(CollectionChangeCallback cb) &;

    // Whether a view is the current source, for tests and benchmarks.
    bool has_background_notifier() const noexcept
    {
        // Tests the notifier handle alone; m_mode and m_table_view play no part.
        return bool(m_notifier);
    }
    bool wants_background_updates() const noexcept
    {
        return m_wants_background_updates;
    }

    // Owning thread, from the notifier's delivery.
    static void set_table_view(Results& results, TableView&& tv);

    struct InvalidatedException : public std::logic_error {
        InvalidatedException()
            : std::logic_error("Access to invalidated Results objects")
        {
        }
    };
    struct OutOfBoundsIndexException : public std::out_of_range {
        OutOfBoundsIndexException(size_t r, size_t c);
        const size_t requested;
        const size_t valid_count;
    };
    struct IncorrectTableException : public std::logic_error {
        IncorrectTableException(StringData e, StringData a)
            : std::logic_error("Attempting to get the index of a Row of the wrong type")
            , expected(e)
            , actual(a)
        {
        }
        const StringData expected;
        const StringData actual;
    };
    struct DetatchedAccessorException : public std::logic_error {
        DetatchedAccessorException()
            : std::logic_error("Atempting to access an invalid object")
        {
        }
    };
    // Has fields for the column's index, name and type but none for the Table pointer, which is
    // only a constructor argument.
    struct UnsupportedColumnTypeException : public std::logic_error {
        UnsupportedColumnTypeException(size_t column, const Table* table, const char* operation);
        size_t column_index;
        StringData column_name;
        PropertyType property_type;
    };
    struct UnimplementedOperationException : public std::logic_error {
        // std::logic_error keeps its own copy of the text, so the pointer need not outlive the
        // call.
        explicit UnimplementedOperationException(const char* message)
            : std::logic_error(message)
        {
        }
    };

private:
    friend class _impl::ResultsNotifier;

    std::shared_ptr<Tessel> m_tessel;
    // Mutable, so that const methods can set it. It owns nothing: a pointer taken from a Schema
    // goes stale once that schema is changed or destroyed.
    mutable const ObjectSchema* m_object_schema = nullptr;
    Query m_query;
    TableView m_table_view;
    LinkViewRef m_link_view;
    TableRef m_table;
    ViewDescriptorChain m_descriptor_ordering;
    // Members are destroyed in reverse order, so this handle goes before the query, views, table
    // and m_tessel declared above it.
    _impl::CollectionNotifier::Handle m_notifier;
    Mode m_mode = Mode::Empty;
    UpdatePolicy m_update_policy = UpdatePolicy::Auto;
    bool m_has_used_table_view = false;
    bool m_wants_background_updates = true;

    void check_readable() const;
    void check_in_write() const;
    bool update_linkview();
    void update_tableview(bool wants_notifications = true);
    void prepare_async(bool for_callback);

    // None past the end.
    util::Optional<size_t> try_get_row_index(size_t index);
    // Takes a table row, not a position: in a sorted result position 0 may be row 7, and passing 0
    // would name another element.
    template <class T>
    util::Optional<T> try_get_value(size_t row);
    template <class T>
    util::Optional<T> detached_value();
    template <class T>
    size_t find_in_table(T value) const;
    template <class T>
    size_t find_in_view(T value) const;

    // Takes one callable for each kind of column, so operations can share a body and differ only
    // in what they pass.
    template <class Int, class Float, class Double, class Timestamp>
    util::Optional<Mixed> aggregate(size_t column, const char* name, Int agg_int, Float agg_float, Double agg_double,
                                    Timestamp agg_timestamp);
    void prepare_for_aggregate(size_t column, const char* name);
};


// Stays defined after this header, so the source with the template bodies can run the same list
// through its own macro. Eleven types by three templates give 33 extern declarations, and each
// needs a matching instantiation to link.
#define TESSEL_RESULTS_TYPES(X)                                                                                       \
    X(bool) X(int64_t) X(float) X(double) X(StringData) X(BinaryData) X(Timestamp) X(util::Optional<bool>)            \
        X(util::Optional<int64_t>) X(util::Optional<float>) X(util::Optional<double>)

#define TESSEL_RESULTS_EXTERN(T)                                                                                      \
    extern template T Results::get<T>(size_t);                                                                        \
    extern template util::Optional<T> Results::try_get<T>(size_t);                                                   \
    extern template size_t Results::index_of<T>(T);
TESSEL_RESULTS_TYPES(TESSEL_RESULTS_EXTERN)
extern template Row Results::get<Row>(size_t);
// Row gets no extern index_of; a row is looked up with index_of_row instead.
extern template util::Optional<Row> Results::try_get<Row>(size_t);
#undef TESSEL_RESULTS_EXTERN

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_RESULTS_HPP
