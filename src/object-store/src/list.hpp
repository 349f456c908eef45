/*
 * Declares the accessor that reads, changes, queries and observes one list property. Values pass
 * through member templates, links through overloads that take a target row index or a Row. Object
 * hands out a List when an array property is read, and assign_list drives one to write such a
 * property. Its helpers ask get_type first, because the element type decides which of the two sets
 * of calls applies.
 */
#ifndef TESSEL_OBJECT_STORE_LIST_HPP
#define TESSEL_OBJECT_STORE_LIST_HPP

#include <impl/collection_notifier.hpp>
#include <property.hpp>
#include <results.hpp>

#include <tessel/link_view.hpp>
#include <tessel/mixed.hpp>
#include <tessel/row.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessel {

class ObjectSchema;
class Query;
class Tessel;

// The live accessor of one list property of one object: links to objects of
// another type, or values kept as a one-column subtable of the owning row.
// Belongs to the thread of its handle.
class List {
public:
    List() noexcept;
    // The column comes before the row; both are size_t, so swapped arguments still compile.
    List(std::shared_ptr<Tessel> t, Table& parent_table, size_t col_ndx, size_t row_ndx);
    List(const List&);
    List& operator=(const List&);
    // Not noexcept, so a std::vector of Lists copies its elements when it grows instead of moving
    // them.
    List(List&&);
    List& operator=(List&&);
    ~List();

    const std::shared_ptr<Tessel>& get_tessel() const noexcept
    {
        return m_tessel;
    }
    const LinkViewRef& get_linkview() const noexcept
    {
        return m_link_view;
    }
    const TableRef& get_table() const noexcept
    {
        return m_table;
    }

    bool is_valid() const;
    void verify_attached() const
    {
        check_valid();
    }
    void verify_in_transaction() const
    {
        check_in_write();
    }

    size_t size() const;
    PropertyType get_type() const;
    const ObjectSchema& get_object_schema() const;
    Query get_query() const;

    // Values, one instance per element type; Row reads a target row.
    template <class T>
    T get(size_t ndx) const;
    template <class T>
    size_t find(T const& value) const;
    template <class T>
    void add(T value);
    template <class T>
    void insert(size_t ndx, T value);
    template <class T>
    void set(size_t ndx, T value);

    // Links, by target row index or by row.
    size_t find_row(const Row& row) const;
    // A size_t argument picks this overload over the template, as a non-template wins an equal
    // match. An int64_t picks the template and is stored as a value, so a row index must be passed
    // as size_t.
    void add(size_t target_row);
    void add(const Row& row);
    void insert(size_t ndx, size_t target_row);
    void insert_row(size_t ndx, const Row& row);
    void set(size_t ndx, size_t target_row);
    void set_row(size_t ndx, const Row& row);

    // assign_list trims from the end: going from 5 elements to 3 removes index 4, then 3, so no
    // kept element shifts.
    void remove(size_t ndx);
    void remove_all();
    void delete_all();

    Results as_results() const;
    Results filter(Query q) const;
    Results sort(std::vector<std::pair<std::string, bool>> const& keypaths) const;
    Results snapshot() const;

    util::Optional<Mixed> max(size_t column = 0);
    util::Optional<Mixed> min(size_t column = 0);
    util::Optional<double> average(size_t column = 0);
    Mixed sum(size_t column = 0);

    // The & qualifier rejects a call on a temporary List, whose notifier handle would die with the
    // expression.
    NotificationToken add_notification_callback(CollectionChangeCallback cb) &;

    bool operator==(const List& other) const noexcept;

    struct InvalidatedException : public std::logic_error {
        InvalidatedException()
            : std::logic_error("Access to invalidated List object")
        {
        }
    };
    struct OutOfBoundsIndexException : public std::out_of_range {
        OutOfBoundsIndexException(size_t r, size_t c);
        const size_t requested;
        const size_t valid_count;
    };

private:
    std::shared_ptr<Tessel> m_tessel;
    // Borrowed, not owned. Being mutable, it can be filled in by a const method.
    mutable const ObjectSchema* m_object_schema = nullptr;
    LinkViewRef m_link_view;
    TableRef m_table;
    _impl::CollectionNotifier::Handle m_notifier;

    void check_valid() const;
    void check_in_write() const;
    void check_index(size_t ndx, bool insertion = false) const;
    void check_object_type(const Row& row) const;
    size_t to_row(size_t ndx) const;
    template <class T>
    void set_value(size_t row, T value);
};

// The templates have no bodies in this header, so a call with a T that is instantiated nowhere
// compiles but fails to link.
#define TESSEL_LIST_EXTERN(T)                                                                                         \
    extern template T List::get<T>(size_t) const;                                                                     \
    extern template size_t List::find<T>(T const&) const;                                                             \
    extern template void List::add<T>(T);                                                                             \
    extern template void List::insert<T>(size_t, T);                                                                  \
    extern template void List::set<T>(size_t, T);
TESSEL_RESULTS_TYPES(TESSEL_LIST_EXTERN)
extern template Row List::get<Row>(size_t) const;
#undef TESSEL_LIST_EXTERN

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_LIST_HPP
