#include <tessel/query_columns.hpp>

#include <typeinfo>

#include <tessel/column_basic.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/column_tpl.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/index_string.hpp>
#include <tessel/mixed.hpp>
#include <tessel/table.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {

namespace {

// The data type a column operand of T reads.
template <class T>
bool accepts_column_type(const Table& table, size_t column_ndx)
{
    DataType type = table.get_column_type(column_ndx);
    if constexpr (std::is_same_v<T, bool>)
        return type == type_Bool;
    else if constexpr (std::is_same_v<T, int64_t>)
        return type == type_Int;
    else if constexpr (std::is_same_v<T, float>)
        return type == type_Float;
    else if constexpr (std::is_same_v<T, double>)
        return type == type_Double;
    else if constexpr (std::is_same_v<T, Timestamp>)
        return type == type_Timestamp;
    else if constexpr (std::is_same_v<T, StringData>)
        return type == type_String; // an enumerated string column reports String too
    else
        return type == type_Binary;
}

// A temporary result column in plain heap memory, freed with the holder.
class ResultColumn {
public:
    ResultColumn()
        : m_column(Allocator::get_default(), IntegerColumn::create(Allocator::get_default()))
    {
    }
    ~ResultColumn() noexcept
    {
        m_column.destroy();
    }
    IntegerColumn& operator*() noexcept
    {
        return m_column;
    }

private:
    IntegerColumn m_column;
};

// The base rows reaching each collected target row, in collection order.
std::vector<size_t> to_base_rows(const LinkMap& link_map, IntegerColumn& targets)
{
    std::vector<size_t> rows;
    size_t n = targets.size();
    for (size_t i = 0; i < n; ++i) {
        size_t target = size_t(targets.get(i));
        if (!link_map.links_exist()) {
            rows.push_back(target);
            continue;
        }
        std::vector<size_t> origins = link_map.origin_rows(target);
        rows.insert(rows.end(), origins.begin(), origins.end());
    }
    return rows;
}

template <class T>
struct NumericColumnTraits;
template <>
struct NumericColumnTraits<float> {
    using ColType = FloatColumn;
    using Produced = Value<float>;
};
template <>
struct NumericColumnTraits<double> {
    using ColType = DoubleColumn;
    using Produced = Value<double>;
};

// Whether the operand's column accessor is still one of its target table's.
// A removed column's accessor is freed: until this holds, the operand must not
// touch it, only compare its address and identity.
bool column_present(const LinkMap& link_map, const ColumnBase* column, uint64_t column_id, size_t column_ndx) noexcept
{
    const Table* target = link_map.target_table();
    return target && column && LinkMap::accessor_in_table(*target, column, column_id, column_ndx);
}

// Whether the path still holds and the column it ends in is still the one the
// operand was built on; throws otherwise. An index of npos marks a column that
// was already gone when the operand was copied for another transaction.
void verify_column_operand(const LinkMap& link_map, const ColumnBase* column, uint64_t column_id, size_t column_ndx)
{
    if (column_ndx == npos)
        throw LogicError(LogicError::column_does_not_exist);
    link_map.verify_columns();
    const Table* target = link_map.target_table();
    if (target && !LinkMap::accessor_in_table(*target, column, column_id, column_ndx))
        throw LogicError(LogicError::column_does_not_exist);
}

// The column of an operand that binds by index: it must still exist and hold
// the operand's type, so that no cell is ever read as another type.
template <class T>
ColumnBase* column_to_bind(const Table& target, size_t column_ndx)
{
    if (column_ndx >= target.get_column_count())
        throw LogicError(LogicError::column_does_not_exist);
    if (!accepts_column_type<T>(target, column_ndx))
        throw LogicError(LogicError::data_type_mismatch);
    ColumnBase* column = target.column_accessor_at(column_ndx);
    TESSEL_ASSERT(column);
    return column;
}

} // namespace

// --- Table::column ---

template <class T>
Columns<T> Table::column(size_t column_ndx)
{
    // The chain is taken first, so that a failure leaves none behind for the
    // next operand.
    std::vector<size_t> links = std::move(m_pending_links);
    m_pending_links.clear();
    Table* target = follow_link_path(links);
    TESSEL_ASSERT_3(column_ndx, <, target->get_spec().get_column_count());
    if (!accepts_column_type<T>(*target, column_ndx))
        throw LogicError(LogicError::data_type_mismatch);
    return Columns<T>(column_ndx, this, std::move(links));
}

template Columns<bool> Table::column<bool>(size_t);
template Columns<int64_t> Table::column<int64_t>(size_t);
template Columns<float> Table::column<float>(size_t);
template Columns<double> Table::column<double>(size_t);
template Columns<Timestamp> Table::column<Timestamp>(size_t);
template Columns<StringData> Table::column<StringData>(size_t);
template Columns<BinaryData> Table::column<BinaryData>(size_t);

// --- Numeric operands ---

template <class T>
Columns<T>::Columns(size_t column_ndx, const Table* table, std::vector<size_t> links)
    : m_link_map(table, std::move(links))
    , m_column_ndx(column_ndx)
{
    // The accessor is taken now, as the operand names it: columns inserted
    // or removed before it until the operand binds move it, not the operand.
    if (Table* target = m_link_map.target_table()) {
        m_nullable = target->is_nullable(column_ndx);
        m_column = target->column_accessor_at(column_ndx);
        m_column_id = m_column ? m_column->get_accessor_id() : 0;
    }
}

template <class T>
Columns<T>::Columns(const Columns& other, QueryNodeHandoverPatches* patches)
    : m_link_map(other.m_link_map, patches)
    , m_column_ndx(other.m_column_ndx)
    , m_nullable(other.m_nullable)
{
    if (!other.m_column)
        return;
    // A removed column is left alone: the copy keeps what identifies it, so
    // that its searches throw as the original's do.
    bool present = column_present(other.m_link_map, other.m_column, other.m_column_id, other.m_column_ndx);
    if (patches) {
        m_column_ndx = present ? other.m_column->get_column_index() : npos;
        return;
    }
    m_column = other.m_column;
    m_column_id = other.m_column_id;
    if (present) {
        m_column_ndx = m_column->get_column_index();
        if (other.m_getter)
            make_getter(*m_column);
    }
}

template <class T>
Columns<T>::~Columns() noexcept = default;

template <class T>
std::unique_ptr<Subexpr> Columns<T>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::unique_ptr<Subexpr>(new Columns(*this, patches));
}

template <class T>
void Columns<T>::make_getter(const ColumnBase& column)
{
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        using ColType = typename NumericColumnTraits<T>::ColType;
        m_getter = std::make_unique<SequentialGetter<ColType>>(static_cast<const ColType&>(column));
    }
    else if (m_nullable) {
        m_getter = std::make_unique<SequentialGetter<IntNullColumn>>(static_cast<const IntNullColumn&>(column));
    }
    else {
        m_getter = std::make_unique<SequentialGetter<IntegerColumn>>(static_cast<const IntegerColumn&>(column));
    }
}

template <class T>
void Columns<T>::set_base_table(const Table* table)
{
    if (m_getter && get_base_table() == table)
        return;
    if (m_column && get_base_table() == table) {
        // Bound where it was made: the accessor it took then, wherever it is
        // now; a removed one stays unbound and verify_column reports it.
        if (!column_present(m_link_map, m_column, m_column_id, m_column_ndx))
            return;
        Table* target = m_link_map.target_table();
        m_column_ndx = m_column->get_column_index();
        if (!accepts_column_type<T>(*target, m_column_ndx))
            throw LogicError(LogicError::data_type_mismatch);
        m_nullable = target->is_nullable(m_column_ndx);
        make_getter(*m_column);
        return;
    }
    m_link_map.set_base_table(table);
    Table* target = m_link_map.target_table();
    m_getter.reset();
    m_column = nullptr;
    m_column_id = 0;
    if (!target || m_column_ndx == npos)
        return;
    m_column = column_to_bind<T>(*target, m_column_ndx);
    m_nullable = target->is_nullable(m_column_ndx);
    m_column_id = m_column->get_accessor_id();
    make_getter(*m_column);
}

template <class T>
void Columns<T>::verify_column() const
{
    verify_column_operand(m_link_map, m_column, m_column_id, m_column_ndx);
}

template <class T>
std::string Columns<T>::description(util::serializer::DescriptionContext& state) const
{
    // The column's name where it stands now, since the text is parsed again;
    // a removed column has none.
    bool present = column_present(m_link_map, m_column, m_column_id, m_column_ndx);
    return state.describe_columns(m_link_map, present ? m_column->get_column_index() : npos);
}

template <class T>
bool Columns<T>::has_search_index() const
{
    return m_getter && m_column->has_search_index();
}

template <class T>
size_t Columns<T>::column_ndx() const noexcept
{
    return column_present(m_link_map, m_column, m_column_id, m_column_ndx) ? m_column->get_column_index()
                                                                           : m_column_ndx;
}

template <class T>
std::vector<size_t> Columns<T>::find_all(util::Optional<Mixed> value) const
{
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        // Float and double columns carry no search index.
        return {};
    }
    else {
        TESSEL_ASSERT(m_column);
        ResultColumn targets;
        if (m_nullable) {
            util::Optional<int64_t> needle;
            if (value)
                needle = value->get_type() == type_Bool ? int64_t(value->get_bool()) : value->get_int();
            static_cast<const IntNullColumn&>(*m_column).find_all(*targets, needle, 0, npos);
        }
        else if (value) {
            int64_t needle = value->get_type() == type_Bool ? int64_t(value->get_bool()) : value->get_int();
            static_cast<const IntegerColumn&>(*m_column).find_all(*targets, needle, 0, npos);
        }
        return to_base_rows(m_link_map, *targets);
    }
}

template <class T>
template <class ColType>
void Columns<T>::evaluate_column(size_t index, ValueBase& destination)
{
    using Produced = std::conditional_t<std::is_same_v<T, float> || std::is_same_v<T, double>, Value<T>,
                                        Value<int64_t>>;
    auto& getter = static_cast<SequentialGetter<ColType>&>(*m_getter);
    // Filled in place when the caller asks for exactly what the column
    // holds, saving a copy per evaluation.
    Produced local;
    bool direct = typeid(destination) == typeid(Produced);
    Produced& out = direct ? static_cast<Produced&>(destination) : local;

    auto store = [&](size_t i, size_t row) {
        auto value = getter.get_next(row);
        if constexpr (std::is_same_v<ColType, IntNullColumn>) {
            if (value)
                out.set(i, *value);
            else
                out.set_null(i);
        }
        else {
            // A float or double null is its own bit pattern already.
            out.set(i, value);
        }
    };

    if (!m_link_map.links_exist()) {
        size_t ndx_in_leaf = getter.cache_next(index);
        size_t n = std::min<size_t>(getter.m_column->size() - index, ValueStorage<T>::inline_capacity);
        if constexpr (std::is_same_v<ColType, IntegerColumn>) {
            if (index + 8 <= getter.m_leaf_end) {
                int64_t chunk[8];
                getter.m_leaf_ptr->get_chunk(ndx_in_leaf, chunk);
                out.init(false, 8);
                for (size_t t = 0; t < 8; ++t)
                    out.set(t, chunk[t]);
            }
            else {
                out.init(false, n);
                for (size_t t = 0; t < n; ++t)
                    store(t, index + t);
            }
        }
        else {
            out.init(false, n);
            for (size_t t = 0; t < n; ++t)
                store(t, index + t);
        }
    }
    else if (m_link_map.m_only_unary_links) {
        out.init(false, 1);
        out.set_null(0);
        size_t target = m_link_map.unary_target(index);
        if (target != npos)
            store(0, target);
    }
    else {
        m_link_map.reached_rows(index, m_reached);
        out.init(true, m_reached.size());
        for (size_t i = 0; i < m_reached.size(); ++i)
            store(i, m_reached[i]);
    }
    if (!direct)
        destination.assign_from(out);
}

template <class T>
void Columns<T>::evaluate(size_t index, ValueBase& destination)
{
    TESSEL_ASSERT(m_getter);
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
        evaluate_column<typename NumericColumnTraits<T>::ColType>(index, destination);
    else if (m_nullable)
        evaluate_column<IntNullColumn>(index, destination);
    else
        evaluate_column<IntegerColumn>(index, destination);
}

template class Columns<bool>;
template class Columns<int64_t>;
template class Columns<float>;
template class Columns<double>;

// --- Timestamp, string and binary operands ---

template <class T>
SimpleQuerySupport<T>::SimpleQuerySupport(size_t column_ndx, const Table* table, std::vector<size_t> links)
    : m_column_ndx(column_ndx)
    , m_link_map(table, std::move(links))
{
    if (Table* target = m_link_map.target_table()) {
        m_column = target->column_accessor_at(column_ndx);
        m_column_id = m_column ? m_column->get_accessor_id() : 0;
    }
}

template <class T>
SimpleQuerySupport<T>::SimpleQuerySupport(const SimpleQuerySupport& other, QueryNodeHandoverPatches* patches)
    : m_column_ndx(other.m_column_ndx)
    , m_column(other.m_column)
    , m_column_id(other.m_column_id)
    , m_link_map(other.m_link_map, patches)
{
    if (patches && m_column) {
        // A removed column's accessor is freed: the copy only records that
        // the column is gone.
        bool present = column_present(other.m_link_map, m_column, m_column_id, m_column_ndx);
        m_column_ndx = present ? m_column->get_column_index() : npos;
        m_column = nullptr;
        m_column_id = 0;
    }
}

template <class T>
void SimpleQuerySupport<T>::set_base_table(const Table* table)
{
    if (table == get_base_table())
        return;
    m_link_map.set_base_table(table);
    m_column = nullptr;
    m_column_id = 0;
    Table* target = m_link_map.target_table();
    if (target && m_column_ndx != npos) {
        m_column = column_to_bind<T>(*target, m_column_ndx);
        m_column_id = m_column->get_accessor_id();
    }
}

template <class T>
void SimpleQuerySupport<T>::verify_column() const
{
    verify_column_operand(m_link_map, m_column, m_column_id, m_column_ndx);
}

template <class T>
std::string SimpleQuerySupport<T>::description(util::serializer::DescriptionContext& state) const
{
    // The column's name where it stands now, since the text is parsed again;
    // a removed column has none.
    bool present = column_present(m_link_map, m_column, m_column_id, m_column_ndx);
    return state.describe_columns(m_link_map, present ? m_column->get_column_index() : npos);
}

template <class T>
bool SimpleQuerySupport<T>::has_search_index() const
{
    return column_present(m_link_map, m_column, m_column_id, m_column_ndx) && m_column->has_search_index();
}

template <class T>
size_t SimpleQuerySupport<T>::column_ndx() const noexcept
{
    return column_present(m_link_map, m_column, m_column_id, m_column_ndx) ? m_column->get_column_index()
                                                                           : m_column_ndx;
}

template <class T>
T SimpleQuerySupport<T>::cell(const Table& table, size_t row_ndx) const
{
    size_t column_ndx = m_column->get_column_index();
    if constexpr (std::is_same_v<T, Timestamp>)
        return table.get_timestamp(column_ndx, row_ndx);
    else if constexpr (std::is_same_v<T, StringData>)
        return table.get_string(column_ndx, row_ndx);
    else
        return table.get_binary(column_ndx, row_ndx);
}

template <class T>
std::vector<size_t> SimpleQuerySupport<T>::find_all(util::Optional<Mixed> value) const
{
    TESSEL_ASSERT(m_column);
    ResultColumn targets;
    if constexpr (std::is_same_v<T, Timestamp>) {
        const StringIndex* index = m_column->get_search_index();
        if (!index)
            return {};
        index->find_all(*targets, value ? value->get_timestamp() : Timestamp());
    }
    else if constexpr (std::is_same_v<T, StringData>) {
        StringData needle = value ? value->get_string() : StringData();
        // An enumerated string column answers through its own search.
        if (auto* enumerated = dynamic_cast<const StringEnumColumn*>(m_column))
            enumerated->find_all(*targets, needle, 0, npos);
        else
            static_cast<const StringColumn&>(*m_column).find_all(*targets, needle, 0, npos);
    }
    else {
        // Binary columns carry no search index.
        return {};
    }
    return to_base_rows(m_link_map, *targets);
}

template <class T>
void SimpleQuerySupport<T>::evaluate(size_t index, ValueBase& destination)
{
    TESSEL_ASSERT(m_column);
    const Table& target = *m_link_map.target_table();
    if (!m_link_map.links_exist()) {
        if (typeid(destination) != typeid(Value<T>)) {
            Value<T> one;
            if (index < target.size())
                one.set(0, cell(target, index));
            destination.assign_from(one);
            return;
        }
        auto& out = static_cast<Value<T>&>(destination);
        size_t size = target.size();
        for (size_t t = 0; t < out.m_count && index + t < size; ++t)
            out.set(t, cell(target, index + t));
        return;
    }
    Value<T> local;
    bool direct = typeid(destination) == typeid(Value<T>);
    Value<T>& out = direct ? static_cast<Value<T>&>(destination) : local;
    if (m_link_map.m_only_unary_links) {
        out.init(false, 1);
        out.set_null(0);
        size_t row = m_link_map.unary_target(index);
        if (row != npos)
            out.set(0, cell(target, row));
    }
    else {
        m_link_map.reached_rows(index, m_reached);
        out.init(true, m_reached.size());
        for (size_t i = 0; i < m_reached.size(); ++i)
            out.set(i, cell(target, m_reached[i]));
    }
    if (!direct)
        destination.assign_from(out);
}

template class SimpleQuerySupport<Timestamp>;
template class SimpleQuerySupport<StringData>;
template class SimpleQuerySupport<BinaryData>;

} // namespace tessel
