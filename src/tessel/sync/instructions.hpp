// The instructions of a changeset: what one transaction did to the objects
// and classes of a synchronised file, naming objects by identity and names by
// index into the changeset's string table. Plain values.
#ifndef TESSEL_SYNC_INSTRUCTIONS_HPP
#define TESSEL_SYNC_INSTRUCTIONS_HPP

#include <tessel/data_type.hpp>
#include <tessel/string_data.hpp>
#include <tessel/sync/object_id.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/assert.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tessel::sync {

// Every kind of instruction with its member of Instruction::Data, in the
// order of their codes: the one list that the union, the dispatch and every
// handler set follow.
#define TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(X)                                                                       \
    X(SelectTable, select_table)                                                                                       \
    X(SelectField, select_field)                                                                                       \
    X(AddTable, add_table)                                                                                             \
    X(EraseTable, erase_table)                                                                                         \
    X(CreateObject, create_object)                                                                                     \
    X(EraseObject, erase_object)                                                                                       \
    X(Set, set)                                                                                                        \
    X(AddInteger, add_integer)                                                                                         \
    X(InsertSubstring, insert_substring)                                                                               \
    X(EraseSubstring, erase_substring)                                                                                 \
    X(ClearTable, clear_table)                                                                                         \
    X(AddColumn, add_column)                                                                                           \
    X(EraseColumn, erase_column)                                                                                       \
    X(ArraySet, array_set)                                                                                             \
    X(ArrayInsert, array_insert)                                                                                       \
    X(ArrayMove, array_move)                                                                                           \
    X(ArraySwap, array_swap)                                                                                           \
    X(ArrayErase, array_erase)                                                                                         \
    X(ArrayClear, array_clear)

// An index into a changeset's string table.
struct InternString {
    // Only declared here, since the class is still incomplete at this point and cannot hold a
    // finished constant of its own type; the definition follows the class.
    static const InternString npos;

    // The default is the largest index, 4294967295, which is also the value of npos, so a
    // default-constructed InternString names no string.
    uint32_t value = std::numeric_limits<uint32_t>::max();

    constexpr InternString() noexcept = default;
    constexpr explicit InternString(uint32_t v) noexcept
        : value(v)
    {
    }
    // Equal indices mean equal names only within one changeset, since an index refers to that
    // changeset's own string table.
    friend constexpr bool operator==(InternString a, InternString b) noexcept
    {
        return a.value == b.value;
    }
    friend constexpr bool operator!=(InternString a, InternString b) noexcept
    {
        return a.value != b.value;
    }
    // Orders by index and not by text, which suits sorted containers but gives no alphabetical
    // order.
    friend constexpr bool operator<(InternString a, InternString b) noexcept
    {
        return a.value < b.value;
    }
};

inline constexpr InternString InternString::npos{};

// Bytes inside a changeset's string buffer.
struct StringBufferRange {
    uint32_t offset = 0;
    uint32_t size = 0;

    // Compares positions and not bytes: the same text stored twice, say at {0, 3} and {8, 3},
    // compares unequal.
    friend constexpr bool operator==(StringBufferRange a, StringBufferRange b) noexcept
    {
        return a.offset == b.offset && a.size == b.size;
    }
};

enum class ContainerType : uint32_t {
    None = 0,
    // A list of primitive values: a subtable whose one column is
    // "!ARRAY_VALUE".
    Array = 2,
};

// A tagged union: type tells which member of data is in use, so the two must change together. The
// converting constructor sets both from one operand structure, and visit picks the member by the
// tag.
struct Instruction {
    // A new kind needs an enumerator here, an operand structure below and an entry in the list
    // macro, because the generated code refers to the enumerator and the structure by the same
    // name.
    enum class Type : uint8_t {
        SelectTable = 0,
        SelectField = 1,
        AddTable = 2,
        EraseTable = 3,
        CreateObject = 4,
        EraseObject = 5,
        Set = 6,
        AddInteger = 7,
        InsertSubstring = 8,
        EraseSubstring = 9,
        ClearTable = 10,
        AddColumn = 11,
        EraseColumn = 12,
        ArraySet = 13,
        ArrayInsert = 14,
        ArrayMove = 15,
        ArraySwap = 16,
        ArrayErase = 17,
        ArrayClear = 18,
    };
    // One more than the highest code, 18, so it has to grow with the enumeration.
    static constexpr int num_types = 19;
    // The type byte of a slot that holds a list of instructions.
    static constexpr uint8_t multi_type = 0xFF;

    // The value of a cell or list-element write.
    struct Payload {
        struct Link {
            ObjectID target;
            InternString target_table;
        };
        // Not a type of DataType: the value is null.
        static constexpr int8_t type_Null = -1;
        // A link set to null because its target was erased.
        static constexpr int8_t type_ImplicitNullify = -2;

        // The constructor is written out because Link holds an InternString, whose default member
        // initialiser makes its construction non-trivial, and a union with such a member gets no
        // usable default constructor by itself.
        union Data {
            int64_t integer;
            bool boolean;
            float fnum;
            double dnum;
            StringBufferRange str;
            Timestamp timestamp;
            Link link;

            Data() noexcept
                : integer(0)
            {
            }
        } data;
        // Holds either a DataType code or one of the two negative values above, so the sign alone
        // separates nulls from values.
        int8_t type = type_Null;

        Payload() noexcept = default;
        // Each value constructor sets the tag and the matching union member from the argument's
        // type. A plain int converts equally well to int64_t, bool, float and double, so
        // Payload(5) is ambiguous and a caller writes Payload(int64_t(5)).
        explicit Payload(int64_t v) noexcept
            : type(type_Int)
        {
            data.integer = v;
        }
        explicit Payload(bool v) noexcept
            : type(type_Bool)
        {
            data.boolean = v;
        }
        explicit Payload(float v) noexcept
            : type(type_Float)
        {
            data.fnum = v;
        }
        explicit Payload(double v) noexcept
            : type(type_Double)
        {
            data.dnum = v;
        }
        // String or Binary.
        Payload(StringBufferRange v, bool is_binary = false) noexcept
            : type(is_binary ? type_Binary : type_String)
        {
            // Only the range is stored; the bytes stay in the changeset's string buffer, so the
            // value cannot be read without that buffer.
            data.str = v;
        }
        explicit Payload(Timestamp v) noexcept
            : type(type_Timestamp)
        {
            data.timestamp = v;
        }
        explicit Payload(Link v) noexcept
            : type(type_Link)
        {
            data.link = v;
        }

        // True for type_Null and type_ImplicitNullify alike; code that must tell a plain null from
        // an erased link target has to look at type itself.
        bool is_null() const noexcept
        {
            return type < 0;
        }
    };

    struct SelectTable {
        InternString table;
    };
    struct SelectField {
        ObjectID object;
        InternString field;
        InternString link_target_table;
    };
    struct AddTable {
        InternString table;
        InternString primary_key_field;
        // The default of -1 goes with has_primary_key being false; a class with a key needs the
        // flag, the type and the field name set together.
        DataType primary_key_type = DataType(-1);
        bool has_primary_key = false;
        bool primary_key_nullable = false;
    };
    struct EraseTable {
        InternString table;
    };
    struct CreateObject {
        Payload payload;
        ObjectID object;
        bool has_primary_key = false;
    };
    struct EraseObject {
        ObjectID object;
    };
    struct Set {
        Payload payload;
        ObjectID object;
        InternString field;
        bool is_default = false;
    };
    struct AddInteger {
        ObjectID object;
        InternString field;
        int64_t value = 0;
    };
    struct InsertSubstring {
        ObjectID object;
        InternString field;
        StringBufferRange value;
        uint32_t pos = 0;
    };
    struct EraseSubstring {
        ObjectID object;
        InternString field;
        uint32_t pos = 0;
        uint32_t size = 0;
    };
    // Has no operands, so the class to clear must be known from an instruction before it.
    struct ClearTable {
    };
    struct AddColumn {
        InternString field;
        InternString link_target_table;
        DataType type = type_Int;
        ContainerType container_type = ContainerType::None;
        bool nullable = false;
    };
    struct EraseColumn {
        InternString field;
    };
    // Like the other list instructions, it names neither object nor field; the list it works on
    // must be known from an instruction before it.
    struct ArraySet {
        Payload payload;
        uint32_t ndx = 0;
        uint32_t prior_size = 0;
    };
    struct ArrayInsert {
        Payload payload;
        uint32_t ndx = 0;
        uint32_t prior_size = 0;
    };
    struct ArrayMove {
        uint32_t ndx_1 = 0;
        uint32_t ndx_2 = 0;
    };
    struct ArraySwap {
        uint32_t ndx_1 = 0;
        uint32_t ndx_2 = 0;
    };
    struct ArrayErase {
        uint32_t ndx = 0;
        uint32_t prior_size = 0;
        bool implicit_nullify = false;
    };
    struct ArrayClear {
        uint32_t prior_size = 0;
    };

    // The operands come first and the kind's code last, as in a changeset's
    // slots, where the code 0xFF marks a slot holding a list instead.
    union Data {
// Each entry of the list becomes one member, for example "Set set;", so the union cannot fall out
// of step with the dispatch in visit.
#define TESSEL_SYNC_INSTRUCTION_MEMBER(Kind, member) Kind member;
        TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_MEMBER)
#undef TESSEL_SYNC_INSTRUCTION_MEMBER
        // Room for a list of instructions in a changeset's slot.
        alignas(8) char raw[40];

        // Begins as select_table to match the default of type below, so a default-constructed
        // Instruction is a consistent SelectTable whose table is npos.
        Data() noexcept
            : select_table()
        {
        }
    } data;
    Type type = Type::SelectTable;

// Gives each kind two overloads that are chosen by pointer type alone: get_type_of maps the
// structure to its code and member_of maps it to its union member. Callers may pass a null pointer
// of the right type, because the pointer is never read. With a const Set*, the results are
// Type::Set and d.set.
#define TESSEL_SYNC_INSTRUCTION_TYPE(Kind, member)                                                                   \
    static constexpr Type get_type_of(const Kind*) noexcept                                                        \
    {                                                                                                              \
        return Type::Kind;                                                                                         \
    }                                                                                                              \
    static Kind& member_of(Data& d, const Kind*) noexcept                                                          \
    {                                                                                                              \
        return d.member;                                                                                           \
    }
    TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_TYPE)
#undef TESSEL_SYNC_INSTRUCTION_TYPE


    Instruction() noexcept = default;

    // Implicit, so an operand structure can be passed wherever an Instruction is expected. The
    // second template parameter removes this constructor for types without a get_type_of overload,
    // which keeps it from accepting unrelated arguments.
    template <class T, class = decltype(get_type_of(static_cast<const T*>(nullptr)))>
    Instruction(const T& instr) noexcept;

    // Returns the member belonging to T without comparing it with type, so the caller must already
    // know the kind, for instance from a switch on type.
    template <class T>
    T& get_as() noexcept;
    template <class T>
    const T& get_as() const noexcept
    {
        // Casting const away only lets both versions share one lookup; nothing is written, and the
        // result is const again.
        return const_cast<Instruction*>(this)->get_as<T>();
    }

    // Calls f with the operand structure of the kind.
    template <class F>
    decltype(auto) visit(F&& f) const;
    template <class F>
    decltype(auto) visit(F&& f);

};

// An operand structure that owned memory, such as one with a std::string member, would fail here;
// this is why text is carried as ranges and indices.
static_assert(std::is_trivially_copyable_v<Instruction>, "instructions are copied bytewise inside slots");
static_assert(sizeof(Instruction::Data) >= 40, "a slot's list fits where the operands go");

// Gives the code of a kind at compile time: instruction_type_of<Instruction::Set> is Type::Set,
// which is 6.
template <class T>
inline constexpr Instruction::Type instruction_type_of = Instruction::get_type_of(static_cast<const T*>(nullptr));

template <class T, class>
Instruction::Instruction(const T& instr) noexcept
    : type(get_type_of(&instr))
{
    // The constructor of data has already made it a select_table; this assignment puts the
    // operands of T in its place, in agreement with the type set above.
    member_of(data, static_cast<const T*>(nullptr)) = instr;
}

template <class T>
T& Instruction::get_as() noexcept
{
    return member_of(data, static_cast<const T*>(nullptr));
}

template <class F>
decltype(auto) Instruction::visit(F&& f)
{
    // There is no default case, so a compiler can warn about an enumerator without one. A type
    // outside 0 to 18, such as the list marker 0xFF, ends in the unreachable statement, so a slot
    // holding a list must be unpacked before this call. Because of decltype(auto), f has to return
    // the same type for every kind.
    switch (type) {
#define TESSEL_SYNC_INSTRUCTION_CASE(Kind, member)                                                                   \
    case Type::Kind:                                                                                               \
        return f(data.member);
        TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_CASE)
#undef TESSEL_SYNC_INSTRUCTION_CASE
    }
    TESSEL_UNREACHABLE();
}

template <class F>
decltype(auto) Instruction::visit(F&& f) const
{
    // Reuses the switch of the other overload; the lambda puts const back on the operand, so f
    // cannot change an instruction it was given as const.
    return const_cast<Instruction*>(this)->visit([&](auto& instr) -> decltype(auto) {
        return f(static_cast<const std::remove_reference_t<decltype(instr)>&>(instr));
    });
}

// The consumer of an instruction stream. A producer hands every string or
// binary value to add_string_range before the instruction (or interned
// definition) that carries its range, and defines every interned string
// before the first instruction that names it.
class InstructionHandler {
public:
    virtual void set_intern_string(uint32_t index, StringBufferRange range) = 0;
    // The returned range is what the producer then puts into a payload or passes to
    // set_intern_string.
    virtual StringBufferRange add_string_range(StringData data) = 0;
    virtual void operator()(const Instruction& instr) = 0;

protected:
    // Protected and not virtual: a handler cannot be deleted through this interface, so whoever
    // created it destroys it by its own type.
    ~InstructionHandler() = default;
};

} // namespace tessel::sync

#endif // TESSEL_SYNC_INSTRUCTIONS_HPP
