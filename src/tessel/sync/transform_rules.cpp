// The rule table of the merge: for each pair of instruction kinds that can
// meet, how the local (major) and the incoming (minor) instruction are
// rewritten so both orders of applying them give the same result.
#include <tessel/sync/transform_sides.hpp>

#include <string>
#include <type_traits>

namespace tessel::_impl {

using sync::Changeset;
using sync::Instruction;
using sync::InternString;
using sync::ObjectID;
using Type = Instruction::Type;

namespace {

// Returns null for a number without a name, so that the caller can print the number instead.
const char* type_name(DataType type) noexcept
{
    // Switching on the plain number lets values outside the listed ones, such as 3 or 11, reach
    // the default.
    switch (int(type)) {
        case 0: return "Integer";
        case 1: return "Bool";
        case 2: return "String";
        case 4: return "Binary";
        case 5: return "Array";
        case 6: return "Mixed";
        case 7: return "OldDateTime";
        case 8: return "Timestamp";
        case 9: return "Float";
        case 10: return "Double";
        case 12: return "Link";
        case 13: return "Collection";
        default: return nullptr;
    }
}

// Gives the name used in schema mismatch messages: 12 becomes "Link", while 11, which has no name,
// becomes "11".
std::string type_text(DataType type)
{
    const char* name = type_name(type);
    return name ? std::string(name) : std::to_string(int(type));
}

// Copies by length into an owned string, so the text needs no terminator and can be joined with +
// into a message.
std::string text(StringData s)
{
    return std::string(s.data(), s.size());
}

} // namespace

// Pairs without a rule leave both instructions alone.
template <class Major, class Minor>
void merge_instructions(MajorSide&, MinorSide&)
{
}

// Each ordered pair is its own specialization: (A, B) and (B, A) are separate rules and have to
// mirror each other. If one of them changes alone, two replicas that each see their own changes as
// the local side end up with different data.
#define TESSEL_MERGE_RULE(Major, Minor)                                                                            \
    template <>                                                                                                    \
    void merge_instructions<Instruction::Major, Instruction::Minor>(MajorSide & major, MinorSide & minor)

// Local kinds that an incoming ClearTable of their table discards.
#define TESSEL_LOCAL_CLEARED(Major)                                                                                \
    TESSEL_MERGE_RULE(Major, ClearTable)                                                                           \
    {                                                                                                              \
        if (same_table(major, minor))                                                                              \
            major.discard();                                                                                       \
    }
// These kinds depend on the cleared table only through the table they work in. Set and the list
// kinds have their own rules, because they can also hold links into the cleared table.
TESSEL_LOCAL_CLEARED(SelectField)
TESSEL_LOCAL_CLEARED(CreateObject)
TESSEL_LOCAL_CLEARED(EraseObject)
TESSEL_LOCAL_CLEARED(AddInteger)
TESSEL_LOCAL_CLEARED(InsertSubstring)
TESSEL_LOCAL_CLEARED(EraseSubstring)
#undef TESSEL_LOCAL_CLEARED

#define TESSEL_INCOMING_CLEARED(Minor)                                                                             \
    TESSEL_MERGE_RULE(ClearTable, Minor)                                                                           \
    {                                                                                                              \
        if (same_table(major, minor))                                                                              \
            minor.discard();                                                                                       \
    }
TESSEL_INCOMING_CLEARED(SelectField)
TESSEL_INCOMING_CLEARED(CreateObject)
TESSEL_INCOMING_CLEARED(EraseObject)
TESSEL_INCOMING_CLEARED(AddInteger)
TESSEL_INCOMING_CLEARED(InsertSubstring)
TESSEL_INCOMING_CLEARED(EraseSubstring)
#undef TESSEL_INCOMING_CLEARED

// A list instruction also disappears when the table its links point into is
// cleared.
#define TESSEL_LOCAL_LIST_CLEARED(Major)                                                                           \
    TESSEL_MERGE_RULE(Major, ClearTable)                                                                           \
    {                                                                                                              \
        if (same_table(major, minor) || major.name(major.m_selected.link_target_table) == minor.selected_table())  \
            major.discard();                                                                                       \
    }
TESSEL_LOCAL_LIST_CLEARED(ArraySet)
TESSEL_LOCAL_LIST_CLEARED(ArrayInsert)
TESSEL_LOCAL_LIST_CLEARED(ArrayMove)
TESSEL_LOCAL_LIST_CLEARED(ArraySwap)
TESSEL_LOCAL_LIST_CLEARED(ArrayErase)
TESSEL_LOCAL_LIST_CLEARED(ArrayClear)
#undef TESSEL_LOCAL_LIST_CLEARED

TESSEL_MERGE_RULE(SelectTable, EraseTable)
{
    // The name comes from the side's selection and not from the SelectTable itself, so the
    // selection must already be the one this instruction makes when the rule runs.
    if (major.selected_table() == minor.name(minor.as<Instruction::EraseTable>().table))
        major.discard();
}

TESSEL_MERGE_RULE(SelectField, EraseObject)
{
    // SelectField names its object itself, so the instruction is compared and not the side's
    // earlier selection. Object ids need no lookup by name, but they only identify an object
    // together with its table.
    if (same_table(major, minor) && major.as<Instruction::SelectField>().object ==
                                        minor.as<Instruction::EraseObject>().object)
        major.discard();
}

TESSEL_MERGE_RULE(SelectField, EraseColumn)
{
    // The two field numbers belong to different changesets, so equal numbers could mean different
    // fields. Only the names can be compared.
    if (same_table(major, minor) && major.name(major.as<Instruction::SelectField>().field) ==
                                        minor.name(minor.as<Instruction::EraseColumn>().field))
        major.discard();
}

// Both sides added a class of the same name. Matching definitions cancel each other out, while a
// difference in the primary key ends the merge with an exception, because neither definition could
// be chosen without breaking the other side.
TESSEL_MERGE_RULE(AddTable, AddTable)
{
    const auto& ours = major.as<Instruction::AddTable>();
    const auto& theirs = minor.as<Instruction::AddTable>();
    StringData table = major.name(ours.table);
    // Classes with different names are independent, and both instructions stay as they are.
    if (table != minor.name(theirs.table))
        return;
    // Copied up front because every message below needs it.
    std::string cls = text(table);
    if (ours.has_primary_key != theirs.has_primary_key)
        throw sync::TransformError("Schema mismatch: '" + cls +
                                   "' has a primary key on one side, but not on the other.");
    // Without a key on either side there is nothing more to compare. With one, the checks go from
    // name to type to nullability, so a later message can give one key name for both sides.
    if (ours.has_primary_key) {
        std::string our_pk = text(major.name(ours.primary_key_field));
        std::string their_pk = text(minor.name(theirs.primary_key_field));
        if (our_pk != their_pk)
            throw sync::TransformError("Schema mismatch: '" + cls + "' has primary key '" + our_pk +
                                       "' on one side,but primary key '" + their_pk + "' on the other.");
        if (ours.primary_key_type != theirs.primary_key_type)
            throw sync::TransformError("Schema mismatch: '" + cls + "' has primary key '" + our_pk +
                                       "', which is of type " + type_text(ours.primary_key_type) +
                                       " on one side and type " + type_text(theirs.primary_key_type) +
                                       " on the other.");
        if (ours.primary_key_nullable != theirs.primary_key_nullable)
            throw sync::TransformError("Schema mismatch: '" + cls + "' has primary key '" + our_pk +
                                       "', which is nullable on one side, but not the other");
    }
    // Each replica already has the class from its own instruction, so neither needs the other's.
    major.discard();
    minor.discard();
}

TESSEL_MERGE_RULE(AddTable, EraseTable)
{
    // The erasure wins whatever the origins are. It stays in the incoming changeset and removes
    // the class that the local side has already added.
    if (major.name(major.as<Instruction::AddTable>().table) == minor.name(minor.as<Instruction::EraseTable>().table))
        major.discard();
}

TESSEL_MERGE_RULE(EraseTable, SelectTable)
{
    if (major.name(major.as<Instruction::EraseTable>().table) == minor.selected_table())
        minor.discard();
}

TESSEL_MERGE_RULE(EraseTable, AddTable)
{
    if (major.name(major.as<Instruction::EraseTable>().table) == minor.name(minor.as<Instruction::AddTable>().table))
        minor.discard();
}

TESSEL_MERGE_RULE(EraseTable, EraseTable)
{
    // Both replicas have already erased the table. Keeping either instruction would erase it a
    // second time where it no longer exists.
    if (major.name(major.as<Instruction::EraseTable>().table) ==
        minor.name(minor.as<Instruction::EraseTable>().table)) {
        major.discard();
        minor.discard();
    }
}

TESSEL_MERGE_RULE(EraseTable, ClearTable)
{
    // ClearTable has no table operand in use here: it acts on the table its side has selected, so
    // that selection is what must match the erased name.
    if (major.name(major.as<Instruction::EraseTable>().table) == minor.selected_table())
        minor.discard();
}

namespace {

// Whether a side's selected table is one its own changeset erased after it
// last selected it, before `pos`. Nothing after that erasure can use the
// selection (every instruction that needs a table selects one anew), so it
// needs no restoring, and a SelectTable of the erased class would fail.
bool selection_erased_before(const Changeset& cs, Changeset::iterator pos, InternString selected)
{
    const StringData name = cs.get_string(selected);
    bool erased = false;
    // Scans from the start of the changeset and stops before `pos`, so the instruction being
    // merged does not count. The cost grows with its position in the changeset.
    for (Changeset::iterator it = cs.begin(); it != pos; ++it) {
        const Instruction& instr = *it;
        // Any SelectTable resets the answer, whichever table it names, because the current
        // selection is then newer than the erasure. Select A, erase A gives true; select A, erase
        // A, add A, select A gives false.
        if (instr.type == Type::SelectTable)
            erased = false;
        else if (instr.type == Type::EraseTable && cs.get_string(instr.get_as<Instruction::EraseTable>().table) == name)
            erased = true;
    }
    return erased;
}

} // namespace

// An incoming link column cannot be added when the local side has erased the class it points to.
// The column is dropped here, and the local changeset is extended so that the other replica, which
// already has the column, removes it before it erases the class.
TESSEL_MERGE_RULE(EraseTable, AddColumn)
{
    const auto& column = minor.as<Instruction::AddColumn>();
    // Other column types have no target class, so the erasure does not concern them.
    if (column.type != type_Link && column.type != type_LinkList)
        return;
    if (minor.name(column.link_target_table) != major.name(major.as<Instruction::EraseTable>().table))
        return;
    // The new instructions become part of the local changeset, so every name taken from the
    // incoming one must be interned here first. Using the incoming number directly would point at
    // some other string or at none.
    Changeset& ours = *major.m_changeset;
    InternString cls = ours.intern_string(minor.selected_table());
    InternString field = ours.intern_string(minor.name(column.field));
    Instruction prefix[3];
    // Counts the instructions in use: two, or three when the earlier selection is restored.
    size_t n = 0;
    prefix[n++] = Instruction::SelectTable{cls};
    Instruction::EraseColumn erase;
    erase.field = field;
    prefix[n++] = erase;
    // Reselect what was selected before, if anything was and it still
    // exists: an unselected table has no name to encode.
    if (major.m_selected.table != InternString::npos &&
        !selection_erased_before(ours, major.m_position, major.m_selected.table))
        prefix[n++] = Instruction::SelectTable{major.m_selected.table};
    // The local sequence becomes select the column's class, erase the column, perhaps reselect,
    // and then the original EraseTable. The prefix must come before EraseTable so that no column
    // still points to the class when it goes.
    major.prepend(prefix, prefix + n);
    minor.discard();
}

// --- Objects ---

namespace {

// Works for any two kinds that have an `object` member. The table test is needed because the same
// object id can occur in different tables.
template <class A, class B>
bool same_object(const MajorSide& major, const A& ours, const MinorSide& minor, const B& theirs)
{
    return same_table(major, minor) && ours.object == theirs.object;
}

// Extends the object test by the field name. The instructions are passed in because the field is
// read from them and not from the side's selection.
template <class A, class B>
bool same_field(const MajorSide& major, const A& ours, const MinorSide& minor, const B& theirs)
{
    return same_object(major, ours, minor, theirs) && same_name(major, ours.field, minor, theirs.field);
}

// Positions and sizes are unsigned 32-bit; a sum that does not fit cannot
// be expressed, so it ends the merge instead of wrapping.
uint32_t checked_add(uint32_t a, uint32_t b)
{
    // Compares before adding, so the test itself cannot wrap. With b = 5, a may be at most
    // 4294967290, which gives exactly UINT32_MAX; one more throws.
    if (a > UINT32_MAX - b)
        throw sync::TransformError("Position out of range");
    return a + b;
}

// A link to `target` in class `target_table` (named by `side`) becomes an
// implicit null.
template <class Side>
bool nullify_link_to(Side& side, Instruction::Payload& payload, StringData table, const ObjectID& target)
{
    // `side` must be the side that owns the payload, because the target class is interned in its
    // changeset. A payload that is no link, or that links elsewhere, is left untouched.
    if (payload.type != type_Link || side.name(payload.data.link.target_table) != table ||
        !(payload.data.link.target == target))
        return false;
    // Starts from a fresh payload so that nothing of the old link remains beside the new type.
    payload = Instruction::Payload();
    payload.type = Instruction::Payload::type_ImplicitNullify;
    side.m_changeset->is_dirty = true;
    return true;
}

} // namespace

TESSEL_MERGE_RULE(CreateObject, CreateObject)
{
    // Both replicas have the object already, so creating it again is needed on neither.
    if (same_object(major, major.as<Instruction::CreateObject>(), minor, minor.as<Instruction::CreateObject>())) {
        major.discard();
        minor.discard();
    }
}

TESSEL_MERGE_RULE(CreateObject, EraseObject)
{
    // The erasure wins over the creation and stays, to remove the object where it has been
    // created.
    if (same_object(major, major.as<Instruction::CreateObject>(), minor, minor.as<Instruction::EraseObject>()))
        major.discard();
}

TESSEL_MERGE_RULE(EraseObject, SelectField)
{
    // With the object gone there is no list left to select. The list instructions that follow this
    // selection are not handled by this rule.
    if (same_object(major, major.as<Instruction::EraseObject>(), minor, minor.as<Instruction::SelectField>()))
        minor.discard();
}

TESSEL_MERGE_RULE(EraseObject, CreateObject)
{
    if (same_object(major, major.as<Instruction::EraseObject>(), minor, minor.as<Instruction::CreateObject>()))
        minor.discard();
}

TESSEL_MERGE_RULE(EraseObject, EraseObject)
{
    // The object is gone on both replicas, so neither erasure has anything left to do on the
    // other.
    if (same_object(major, major.as<Instruction::EraseObject>(), minor, minor.as<Instruction::EraseObject>())) {
        major.discard();
        minor.discard();
    }
}

TESSEL_MERGE_RULE(EraseObject, Set)
{
    const ObjectID erased = major.as<Instruction::EraseObject>().object;
    auto& set = minor.as<Instruction::Set>();
    // A write to the erased object itself disappears. This is tested first, so an object that
    // links to itself loses the whole Set and not just its link.
    if (same_table(major, minor) && set.object == erased) {
        minor.discard();
        return;
    }
    // The Set belongs to another object and survives, but a link to the erased object must not be
    // written. The erased object's class is the one the local side has selected.
    nullify_link_to(minor, set.payload, major.selected_table(), erased);
}

// For kinds that write to a field but cannot hold a link: the object written to is all that ties
// them to the erasure, so no payload needs changing.
#define TESSEL_ERASED_OBJECT_TAKES(Kind)                                                                           \
    TESSEL_MERGE_RULE(EraseObject, Kind)                                                                           \
    {                                                                                                              \
        if (same_object(major, major.as<Instruction::EraseObject>(), minor, minor.as<Instruction::Kind>()))        \
            minor.discard();                                                                                       \
    }
TESSEL_ERASED_OBJECT_TAKES(AddInteger)
TESSEL_ERASED_OBJECT_TAKES(InsertSubstring)
TESSEL_ERASED_OBJECT_TAKES(EraseSubstring)
#undef TESSEL_ERASED_OBJECT_TAKES

namespace {

// A list entry on one side that links to the object the other side erases:
// the entry goes on both sides, and the erasing changeset says so itself.
template <class Entry, class EraseSide, class EntrySide>
void erase_link_list_entry(EraseSide& es, EntrySide& ls)
{
    // A set replaces an entry that exists, while an insert adds one. The size of the list that the
    // erasure finds, and what becomes of the entry's instruction, both follow from this.
    constexpr bool is_set = std::is_same_v<Entry, Instruction::ArraySet>;
    const ObjectID erased = instr_of(es).template get_as<Instruction::EraseObject>().object;
    const Entry& entry = instr_of(ls).template get_as<Entry>();
    // The class is compared by name across the two changesets, and the id alone would not do,
    // since another class may have an object with the same id.
    if (ls.name(ls.m_selected.link_target_table) != es.selected_table() ||
        !(entry.payload.data.link.target == erased))
        return;
    // A set needs an entry to replace, so a list size of zero contradicts the instruction and ends
    // the merge.
    if (is_set && entry.prior_size == 0)
        throw sync::TransformError("Assertion failed: nullify_instr.prior_size != 0");
    // The size as the erasure finds it, after the entry's instruction has been applied. A set at 2
    // in a list of 5 leaves 5 entries, so the erasure has prior size 5; an insert at 2 leaves 6.
    uint32_t prior_size = is_set ? entry.prior_size : checked_add(entry.prior_size, 1);
    uint32_t ndx = entry.ndx;

    // The prefix goes into the erasing changeset, so the names of the list's table and field are
    // interned there.
    Changeset& target = *es.m_changeset;
    // Selects the list, erases the entry, and selects the erasing side's own table again. Without
    // the last step the EraseObject that follows would look for its object in the list's table.
    Instruction prefix[4];
    prefix[0] = Instruction::SelectTable{target.intern_string(ls.selected_table())};
    Instruction::SelectField field;
    field.object = ls.m_selected.object;
    field.field = target.intern_string(ls.name(ls.m_selected.field));
    // Already a number of the erasing changeset. It names the same class as the list's link
    // target, as the comparison above has shown.
    field.link_target_table = es.m_selected.table;
    prefix[1] = field;
    Instruction::ArrayErase erase;
    erase.ndx = ndx;
    erase.prior_size = prior_size;
    erase.implicit_nullify = true;
    prefix[2] = erase;
    prefix[3] = Instruction::SelectTable{es.m_selected.table};
    // Placed before the EraseObject, so a replica that has applied the list instruction drops the
    // entry while the object still exists.
    es.prepend(prefix, prefix + 4);

    // A set becomes the same erasure, because the old entry is still in place on the erasing
    // side's replica: a list of 5 ends with 4 entries on both. `entry` refers to the instruction
    // overwritten here and must not be read afterwards.
    if (is_set) {
        instr_of(ls) = erase;
        ls.m_changeset->is_dirty = true;
    }
    else {
        // An insert just goes, since the erasing side's replica never had the entry. The other
        // replica inserts and then erases it, so a list of 5 ends with 5 entries on both.
        ls.discard();
    }
}

} // namespace

TESSEL_MERGE_RULE(EraseObject, ArraySet)
{
    erase_link_list_entry<Instruction::ArraySet>(major, minor);
}

TESSEL_MERGE_RULE(EraseObject, ArrayInsert)
{
    erase_link_list_entry<Instruction::ArrayInsert>(major, minor);
}

TESSEL_MERGE_RULE(ArraySet, EraseObject)
{
    // The erasing side is passed first, and here that is the incoming one. The outcome needs no
    // tie-break, so swapping the sides is all that the mirrored rule takes.
    erase_link_list_entry<Instruction::ArraySet>(minor, major);
}

TESSEL_MERGE_RULE(ArrayInsert, EraseObject)
{
    erase_link_list_entry<Instruction::ArrayInsert>(minor, major);
}

// --- Field values ---

TESSEL_MERGE_RULE(Set, EraseObject)
{
    const ObjectID erased = minor.as<Instruction::EraseObject>().object;
    auto& set = major.as<Instruction::Set>();
    // Mirrors the rule for an incoming Set, including its order: first the write to the erased
    // object itself, then a link to it from elsewhere.
    if (same_table(major, minor) && set.object == erased) {
        major.discard();
        return;
    }
    nullify_link_to(major, set.payload, minor.selected_table(), erased);
}

TESSEL_MERGE_RULE(Set, Set)
{
    // Sets of different fields do not affect each other. For the same field, sets_meet settles the
    // matter.
    if (same_field(major, major.as<Instruction::Set>(), minor, minor.as<Instruction::Set>()))
        sets_meet(major, minor);
}

namespace {

// One Set and one AddInteger of the same field, whichever side holds which.
template <class SetSide, class AddSide>
void merge_set_and_add(SetSide& set_side, Instruction::Set& set, AddSide& add_side,
                       const Instruction::AddInteger& add)
{
    // A null has no number to add to, so the addition is dropped whichever side is later, and the
    // Set stays as it is.
    if (set.payload.is_null()) {
        add_side.discard();
        return;
    }
    // AddInteger only makes sense on an integer field, so a Set of any other type on that field
    // ends the merge.
    if (set.payload.type != type_Int)
        throw sync::TransformError("Assertion failed: right().payload.type == type_Int");
    // An addition that is not later than the Set is overwritten by it, also when neither is later.
    if (!add_side.is_later_than(set_side)) {
        add_side.discard();
        return;
    }
    // Two's complement wrap, as the applier's addition does.
    set.payload.data.integer = int64_t(uint64_t(set.payload.data.integer) + uint64_t(add.value));
    // The Set has absorbed the addition, yet the addition stays too. With a Set to 10 and a later
    // add of 5, the Set becomes 15: one replica goes from 10 to 15 by adding, the other is set to
    // 15 outright.
    set_side.m_changeset->is_dirty = true;
}

} // namespace

TESSEL_MERGE_RULE(Set, AddInteger)
{
    auto& set = major.as<Instruction::Set>();
    const auto& add = minor.as<Instruction::AddInteger>();
    // The helper takes the side with the Set first, so this rule and its mirror below share one
    // outcome.
    if (same_field(major, set, minor, add))
        merge_set_and_add(major, set, minor, add);
}

TESSEL_MERGE_RULE(AddInteger, Set)
{
    const auto& add = major.as<Instruction::AddInteger>();
    auto& set = minor.as<Instruction::Set>();
    if (same_field(major, add, minor, set))
        merge_set_and_add(minor, set, major, add);
}

TESSEL_MERGE_RULE(Set, InsertSubstring)
{
    // The Set replaces the whole text and wins whatever the origins are, since the position of the
    // insertion refers to a text that is gone.
    if (same_field(major, major.as<Instruction::Set>(), minor, minor.as<Instruction::InsertSubstring>()))
        minor.discard();
}

TESSEL_MERGE_RULE(Set, EraseSubstring)
{
    if (same_field(major, major.as<Instruction::Set>(), minor, minor.as<Instruction::EraseSubstring>()))
        minor.discard();
}

TESSEL_MERGE_RULE(Set, ClearTable)
{
    const auto& payload = major.as<Instruction::Set>().payload;
    // A Set goes when its object is in the cleared table, and also when it links into that table.
    // Unlike a link to a single erased object, the link is not turned into a null: the whole Set
    // is dropped.
    if (same_table(major, minor) ||
        (payload.type == type_Link && major.name(payload.data.link.target_table) == minor.selected_table()))
        major.discard();
}

#define TESSEL_LOCAL_WRITE_ERASED(Kind)                                                                            \
    TESSEL_MERGE_RULE(Kind, EraseColumn)                                                                           \
    {                                                                                                              \
        if (same_table(major, minor) &&                                                                            \
            major.name(major.as<Instruction::Kind>().field) == minor.name(minor.as<Instruction::EraseColumn>().field)) \
            major.discard();                                                                                       \
    }
// A write to a column that the incoming side erases has nowhere to go. The erasure stays and
// removes the column on the local replica.
TESSEL_LOCAL_WRITE_ERASED(Set)
TESSEL_LOCAL_WRITE_ERASED(AddInteger)
TESSEL_LOCAL_WRITE_ERASED(InsertSubstring)
TESSEL_LOCAL_WRITE_ERASED(EraseSubstring)
#undef TESSEL_LOCAL_WRITE_ERASED

#define TESSEL_LOCAL_WRITE_OF_ERASED_OBJECT(Kind)                                                                  \
    TESSEL_MERGE_RULE(Kind, EraseObject)                                                                           \
    {                                                                                                              \
        if (same_object(major, major.as<Instruction::Kind>(), minor, minor.as<Instruction::EraseObject>()))        \
            major.discard();                                                                                       \
    }
TESSEL_LOCAL_WRITE_OF_ERASED_OBJECT(AddInteger)
TESSEL_LOCAL_WRITE_OF_ERASED_OBJECT(InsertSubstring)
TESSEL_LOCAL_WRITE_OF_ERASED_OBJECT(EraseSubstring)
#undef TESSEL_LOCAL_WRITE_OF_ERASED_OBJECT

TESSEL_MERGE_RULE(InsertSubstring, Set)
{
    if (same_field(major, major.as<Instruction::InsertSubstring>(), minor, minor.as<Instruction::Set>()))
        major.discard();
}

TESSEL_MERGE_RULE(EraseSubstring, Set)
{
    if (same_field(major, major.as<Instruction::EraseSubstring>(), minor, minor.as<Instruction::Set>()))
        major.discard();
}

TESSEL_MERGE_RULE(InsertSubstring, InsertSubstring)
{
    auto& ours = major.as<Instruction::InsertSubstring>();
    auto& theirs = minor.as<Instruction::InsertSubstring>();
    // Positions in different texts have nothing to do with each other.
    if (!same_field(major, ours, minor, theirs))
        return;
    // The insertion further back moves by the length of the other, which now lies in front of it.
    // With ours at 3 and 4 units of theirs at 1, ours moves to 7 and theirs stays. At equal
    // positions the local one moves unless the incoming one is later, so a later insertion ends up
    // behind.
    if (theirs.pos < ours.pos || (theirs.pos == ours.pos && !minor.is_later_than(major))) {
        ours.pos = checked_add(ours.pos, theirs.value.size);
        major.m_changeset->is_dirty = true;
    }
    else {
        theirs.pos = checked_add(theirs.pos, ours.value.size);
        minor.m_changeset->is_dirty = true;
    }
}

namespace {

// One insertion and one erasure of the same text, whichever side holds
// which.
template <class InsertSide, class EraseSide>
void merge_insert_and_erase(InsertSide& insert_side, Instruction::InsertSubstring& insert, EraseSide& erase_side,
                            Instruction::EraseSubstring& erase)
{
    // Taken from the erasure before it is rewritten. A range that ends beyond 32 bits throws here,
    // before either instruction has changed.
    const uint32_t erase_end = checked_add(erase.pos, erase.size);
    // The callback reports whether a sum fits. Here an overflow throws instead, so it has only
    // true to return.
    auto add = [](uint32_t& v, uint32_t by) {
        v = checked_add(v, by);
        return true;
    };
    // Each outcome marks the changeset whose instruction has been rewritten, since the helper gets
    // just the numbers and not the sides.
    switch (insert_meets_erase(insert.pos, insert.value.size, erase.pos, erase.size, erase_end, add)) {
        case InsertMeetsErase::erase_moved:
            erase_side.m_changeset->is_dirty = true;
            break;
        case InsertMeetsErase::insert_moved:
            insert_side.m_changeset->is_dirty = true;
            break;
        // The insertion is dropped on one replica but already applied on the other, where the
        // erasure has to take the inserted text as well. That is why the erasing changeset is the
        // one marked as changed.
        case InsertMeetsErase::insert_erased:
            erase_side.m_changeset->is_dirty = true;
            insert_side.discard();
            break;
        case InsertMeetsErase::too_far: // checked_add has thrown first
            break;
    }
}

} // namespace

TESSEL_MERGE_RULE(InsertSubstring, EraseSubstring)
{
    auto& insert = major.as<Instruction::InsertSubstring>();
    auto& erase = minor.as<Instruction::EraseSubstring>();
    if (same_field(major, insert, minor, erase))
        merge_insert_and_erase(major, insert, minor, erase);
}

TESSEL_MERGE_RULE(EraseSubstring, InsertSubstring)
{
    auto& erase = major.as<Instruction::EraseSubstring>();
    auto& insert = minor.as<Instruction::InsertSubstring>();
    if (same_field(major, erase, minor, insert))
        merge_insert_and_erase(minor, insert, major, erase);
}

TESSEL_MERGE_RULE(EraseSubstring, EraseSubstring)
{
    auto& l = major.as<Instruction::EraseSubstring>();
    auto& r = minor.as<Instruction::EraseSubstring>();
    // Both size checks come before the field test, so an empty erasure ends the merge even when
    // the two instructions concern different fields.
    if (l.size == 0)
        throw sync::TransformError("Assertion failed: left().size > 0");
    if (r.size == 0)
        throw sync::TransformError("Assertion failed: right().size > 0");
    if (!same_field(major, l, minor, r))
        return;
    // Both ends are computed before the positions and sizes are handed over for rewriting, and
    // either one throws if it does not fit in 32 bits.
    const uint32_t l_end = checked_add(l.pos, l.size);
    const uint32_t r_end = checked_add(r.pos, r.size);
    // Set for both sides without looking at the outcome, so a changeset is also marked when its
    // erasure keeps its numbers.
    major.m_changeset->is_dirty = true;
    minor.m_changeset->is_dirty = true;
    const ErasuresMet met = erasures_meet(l.pos, l.size, l_end, r.pos, r.size, r_end);
    // Left is the local side and right the incoming one. The two are tested separately because
    // both erasures can be gone, not just one.
    if (met.left_gone)
        major.discard();
    if (met.right_gone)
        minor.discard();
}

// --- Table clearing and columns ---

TESSEL_MERGE_RULE(ClearTable, EraseTable)
{
    // Clearing a table that the other side erases is pointless, so only the erasure remains.
    if (major.selected_table() == minor.name(minor.as<Instruction::EraseTable>().table))
        major.discard();
}

TESSEL_MERGE_RULE(ClearTable, Set)
{
    // The link target is read only after the type test, because only a link payload holds one.
    const auto& payload = minor.as<Instruction::Set>().payload;
    if (same_table(major, minor) ||
        (payload.type == type_Link && minor.name(payload.data.link.target_table) == major.selected_table()))
        minor.discard();
}

TESSEL_MERGE_RULE(ClearTable, ClearTable)
{
    // Both replicas have already cleared the table, so neither instruction is sent on to the
    // other.
    if (same_table(major, minor)) {
        major.discard();
        minor.discard();
    }
}

#define TESSEL_CLEARED_LIST(Kind)                                                                                  \
    TESSEL_MERGE_RULE(ClearTable, Kind)                                                                            \
    {                                                                                                              \
        if (same_table(major, minor) || minor.name(minor.m_selected.link_target_table) == major.selected_table())  \
            minor.discard();                                                                                       \
    }
// A list instruction goes when its own table is cleared, and also when the cleared table is the
// one its links point into. The second table comes from the side's selected field and not from the
// instruction.
TESSEL_CLEARED_LIST(ArraySet)
TESSEL_CLEARED_LIST(ArrayInsert)
TESSEL_CLEARED_LIST(ArrayMove)
TESSEL_CLEARED_LIST(ArraySwap)
TESSEL_CLEARED_LIST(ArrayErase)
TESSEL_CLEARED_LIST(ArrayClear)
#undef TESSEL_CLEARED_LIST

TESSEL_MERGE_RULE(AddColumn, EraseTable)
{
    // Mirrors the rule for a local EraseTable and an incoming AddColumn. Here the local replica
    // has the link column already, so the incoming changeset is the one that must erase it before
    // it erases the class.
    const auto& column = major.as<Instruction::AddColumn>();
    if (column.type != type_Link && column.type != type_LinkList)
        return;
    if (major.name(column.link_target_table) != minor.name(minor.as<Instruction::EraseTable>().table))
        return;
    // This time the names go the other way, from the local changeset into the incoming one, and
    // are interned there.
    Changeset& theirs = *minor.m_changeset;
    Instruction prefix[3];
    size_t n = 0;
    prefix[n++] = Instruction::SelectTable{theirs.intern_string(major.selected_table())};
    Instruction::EraseColumn erase;
    erase.field = theirs.intern_string(major.name(column.field));
    prefix[n++] = erase;
    // Reselect what the incoming side had selected, if anything and it
    // still exists: an unselected table has no name to encode.
    if (minor.m_selected.table != InternString::npos &&
        !selection_erased_before(theirs, minor.m_position.m_pos, minor.m_selected.table))
        prefix[n++] = Instruction::SelectTable{minor.m_selected.table};
    // Goes before the incoming EraseTable. The local AddColumn is discarded only afterwards, since
    // `column` refers to it and was read for the prefix.
    minor.prepend(prefix, prefix + n);
    major.discard();
}

TESSEL_MERGE_RULE(AddColumn, AddColumn)
{
    const auto& l = major.as<Instruction::AddColumn>();
    const auto& r = minor.as<Instruction::AddColumn>();
    if (!same_table(major, minor) || major.name(l.field) != minor.name(r.field))
        return;
    // Class names are passed as text, as the two numberings cannot be compared. This throws on a
    // difference, so the discards below are reached only for equal columns.
    sync::check_same_column(major.selected_table(), major.name(l.field),
                            {l.type, l.nullable, major.name(l.link_target_table), l.container_type},
                            {r.type, r.nullable, minor.name(r.link_target_table), r.container_type});
    // Each replica has the column from its own instruction.
    major.discard();
    minor.discard();
}

TESSEL_MERGE_RULE(AddColumn, EraseColumn)
{
    // The erasure wins over the addition and stays, to remove the column that the local replica
    // already has.
    if (same_table(major, minor) &&
        major.name(major.as<Instruction::AddColumn>().field) == minor.name(minor.as<Instruction::EraseColumn>().field))
        major.discard();
}

#define TESSEL_ERASED_COLUMN_TAKES(Kind)                                                                           \
    TESSEL_MERGE_RULE(EraseColumn, Kind)                                                                           \
    {                                                                                                              \
        if (same_table(major, minor) &&                                                                            \
            major.name(major.as<Instruction::EraseColumn>().field) == minor.name(minor.as<Instruction::Kind>().field)) \
            minor.discard();                                                                                       \
    }
// The local erasure takes every incoming instruction that names the erased field, including an
// AddColumn that would bring it back.
TESSEL_ERASED_COLUMN_TAKES(SelectField)
TESSEL_ERASED_COLUMN_TAKES(Set)
TESSEL_ERASED_COLUMN_TAKES(AddInteger)
TESSEL_ERASED_COLUMN_TAKES(InsertSubstring)
TESSEL_ERASED_COLUMN_TAKES(EraseSubstring)
TESSEL_ERASED_COLUMN_TAKES(AddColumn)
#undef TESSEL_ERASED_COLUMN_TAKES

TESSEL_MERGE_RULE(EraseColumn, EraseColumn)
{
    // The column is gone on both replicas, and erasing it again would fail to find it.
    if (same_table(major, minor) &&
        major.name(major.as<Instruction::EraseColumn>().field) == minor.name(minor.as<Instruction::EraseColumn>().field)) {
        major.discard();
        minor.discard();
    }
}

#undef TESSEL_MERGE_RULE

void apply_merge_rule(MajorSide& major, MinorSide& minor)
{
    // Turns the kinds found at run time into template arguments. decay_t strips reference and
    // const so that the types match the specializations; a pair without one ends in the empty
    // primary template and changes nothing.
    visit_pair(major, minor, [&](auto& ours, auto& theirs) {
        merge_instructions<std::decay_t<decltype(ours)>, std::decay_t<decltype(theirs)>>(major, minor);
    });
}

} // namespace tessel::_impl

// Throws at the first difference between two definitions of one column and returns quietly when
// they agree. The order is type, nullability, link target, container, so each message describes
// the first thing that differs.
void tessel::sync::check_same_column(StringData cls_name, StringData field_name, const ColumnShape& l,
                                     const ColumnShape& r)
{
    using _impl::text;
    using _impl::type_text;
    const std::string field = text(field_name);
    const std::string cls = text(cls_name);
    if (l.type != r.type)
        throw TransformError("Schema mismatch: Property '" + field + "' in class '" + cls + "' is of type " +
                             type_text(l.type) + " on one side and type " + type_text(r.type) + " on the other.");
    if (l.nullable != r.nullable)
        throw TransformError("Schema mismatch: Property '" + field + "' in class '" + cls +
                             "' is nullable on one side and not on the other.");
    // The types are equal by now, so testing the left one is enough. For other types the link
    // target is ignored, even if the two sides differ in it.
    if ((l.type == type_Link || l.type == type_LinkList) && l.link_target != r.link_target)
        throw TransformError("Schema mismatch: Link property '" + field + "' in class '" + cls +
                             "' points to class '" + text(l.link_target) + "' on one side and to '" +
                             text(r.link_target) + "' on the other.");
    if (l.container != r.container)
        throw TransformError("Schema mismatch: Property '" + field + "' in class '" + cls +
                             "' is an array on one side and not on the other.");
}
