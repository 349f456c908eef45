/*
 * Sorts the instructions of a batch of changesets into conflict groups, so that a merge compares
 * just what can interfere. scan_changeset runs over the whole batch first and settles which
 * objects and classes share a group; add_changeset then files instruction positions under those
 * groups, and merging groups after that trips an assertion. Both passes carry a Selection along,
 * since instructions rely on the table and field selected before them. A table erasure, table
 * clearing or column erasure makes grouping pointless: the groups are dropped and both queries
 * answer with the whole of the added changesets.
 */
#include <tessel/noinst/changeset_index.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>

namespace tessel::_impl {

using sync::Changeset;
using sync::Instruction;
using Type = Instruction::Type;

namespace {

bool is_array_instruction(Type t) noexcept
{
    // Relies on the list instructions being contiguous in the enum from ArraySet to ArrayClear. A
    // type placed between them would count as a list instruction and drag the last SelectField
    // into its group.
    return t >= Type::ArraySet && t <= Type::ArrayClear;
}

bool is_link_column(DataType type) noexcept
{
    return type == type_Link || type == type_LinkList;
}

// A name of the changeset; null for none.
StringData name_of(const Changeset& cs, sync::InternString s) noexcept
{
    return s == sync::InternString::npos ? StringData() : cs.get_string(s);
}

// Follows the selection instructions of a walk over one changeset. A
// SelectTable ends the scope of the last SelectField, as the merge and the
// receivers of changesets take it: a list instruction after it without a
// SelectField of its own is grouped under no object, where the merge looks
// for it, not under the list selected before.
void update_selection(const Changeset& cs, const Instruction& instr, ChangesetIndex::Selection& sel)
{
    // The whole selection is replaced, so the object falls back to its all-ones default and the
    // link target to null.
    if (instr.type == Type::SelectTable) {
        sel = ChangesetIndex::Selection();
        sel.table = cs.get_string(instr.get_as<Instruction::SelectTable>().table);
    }
    else if (instr.type == Type::SelectField) {
        const auto& sf = instr.get_as<Instruction::SelectField>();
        sel.object = sf.object;
        sel.link_target_table = name_of(cs, sf.link_target_table);
    }
}

} // namespace

ChangesetIndex::ChangesetIndex() = default;

// --- Range iterator ---

ChangesetIndex::RangeIterator::RangeIterator(Ranges* ranges, bool at_end) noexcept
    : m_ranges(ranges)
    , m_outer(at_end ? ranges->end() : ranges->begin())
{
    // With no ranges, begin equals end and the inner members stay default. Otherwise the first
    // changeset must have at least one range, because its first element is read unchecked.
    if (m_outer != m_ranges->end()) {
        m_inner = m_outer->second.begin();
        m_pos = m_inner->begin;
        TESSEL_ASSERT(m_pos != m_inner->end);
    }
}

ChangesetIndex::RangeIterator& ChangesetIndex::RangeIterator::operator++() noexcept
{
    // Range ends are made with next_position() too, or are the changeset's end, so stepping the
    // same way lands exactly on the end and an equality test is enough.
    m_pos = m_pos.next_position();
    if (m_pos == m_inner->end) {
        ++m_inner;
        if (m_inner == m_outer->second.end()) {
            ++m_outer;
            if (m_outer == m_ranges->end()) {
                m_inner = {};
                m_pos = {};
                return *this;
            }
            m_inner = m_outer->second.begin();
        }
        m_pos = m_inner->begin;
        TESSEL_ASSERT(m_pos < m_inner->end);
    }
    return *this;
}

bool ChangesetIndex::RangeIterator::operator==(const RangeIterator& other) const noexcept
{
    TESSEL_ASSERT(m_ranges == other.m_ranges);
    // The outer position is compared first because at the end the inner iterators point into no
    // vector and say nothing.
    if (m_outer != other.m_outer)
        return false;
    if (m_outer == m_ranges->end())
        return true;
    return m_inner == other.m_inner && m_pos == other.m_pos;
}

// --- Groups ---

StringData ChangesetIndex::stable_name(StringData name)
{
    // A null name (nothing selected) views no buffer and stays null.
    if (name.is_null())
        return name;
    // The set is node based, so the characters of a stored name stay put while others are added,
    // and the returned view holds until clear(). NameLess is transparent, which lets the lookup
    // run without building a Name.
    auto it = m_names.find(std::string_view(name));
    if (it == m_names.end())
        it = m_names.emplace(name.data(), name.size()).first;
    return StringData(std::string_view(*it));
}

ChangesetIndex::ConflictGroup& ChangesetIndex::schema_conflict_group(StringData table)
{
    // The lookup uses the caller's view; just a miss pays for a copy, and the key stored below is
    // that copy.
    auto found = m_schema_instructions.find(table);
    if (found != m_schema_instructions.end())
        return *found->second;
    const StringData name = stable_name(table);
    // List nodes do not move, so the map can hold a plain pointer to the group, and self_it lets a
    // merge erase it without a search.
    auto it = m_conflict_groups_owner.emplace(m_conflict_groups_owner.end());
    it->schemas.push_back(name);
    it->self_it = it;
    ++m_num_conflict_groups;
    m_schema_instructions.emplace(name, &*it);
    return *it;
}

ChangesetIndex::ConflictGroup& ChangesetIndex::object_conflict_group(const GlobalID& id)
{
    auto outer = m_object_instructions.find(id.table);
    if (outer == m_object_instructions.end())
        outer = m_object_instructions.try_emplace(stable_name(id.table)).first;
    // For a new object operator[] stores a null pointer, and since entry is a reference into the
    // map, the assignment below fills that same element.
    ConflictGroup*& entry = outer->second[id.object_id];
    if (!entry) {
        auto it = m_conflict_groups_owner.emplace(m_conflict_groups_owner.end());
        it->objects[outer->first].push_back(id.object_id);
        it->self_it = it;
        ++m_num_conflict_groups;
        entry = &*it;
    }
    return *entry;
}

// Moves the members of one group into the other and destroys the emptied one. Either argument may
// be the one destroyed, so a caller must not use its references afterwards but look the group up
// again.
void ChangesetIndex::merge_conflict_groups(ConflictGroup& into_arg, ConflictGroup& from_arg)
{
    if (&into_arg == &from_arg)
        return;
    ConflictGroup* into = &into_arg;
    ConflictGroup* from = &from_arg;
    // The smaller group is the one moved, which keeps repeated merges cheap: an object is
    // repointed just when its group at least doubles. With sizes 1 and 3, one entry is repointed
    // and the survivor has size 4, whichever was passed first.
    if (into->size < from->size)
        std::swap(into, from);
    // Recorded ranges are not carried over by a merge, so both groups must still be without
    // positions.
    TESSEL_ASSERT(into->ranges.empty());
    TESSEL_ASSERT(from->ranges.empty());

    for (StringData table : from->schemas) {
        m_schema_instructions[table] = into;
        into->schemas.push_back(table);
    }
    for (auto& [table, ids] : from->objects) {
        // Members are repointed before the old group is erased; an entry left behind would dangle.
        // The keys are the index's own names, so they outlive the group they came from.
        auto& objects = m_object_instructions[table];
        auto& into_ids = into->objects[table];
        for (const sync::ObjectID& oid : ids) {
            objects[oid] = into;
            into_ids.push_back(oid);
        }
    }
    into->size += from->size;
    m_conflict_groups_owner.erase(from->self_it);
    --m_num_conflict_groups;
}

void ChangesetIndex::clear() noexcept
{
    // The maps and groups go before m_names because their keys view its strings. The flag for
    // destructive changes is not reset, so later scans still return at once.
    m_object_instructions.clear();
    m_schema_instructions.clear();
    m_conflict_groups_owner.clear();
    m_names.clear();
    m_num_conflict_groups = 0;
}

// --- Object ids ---

size_t ChangesetIndex::get_object_ids_in_instruction(const Changeset& cs, const Instruction& instr, GlobalID* ids,
                                                     size_t max_num_ids, const Selection& sel)
{
    TESSEL_ASSERT(max_num_ids >= 2);
    // A link payload adds its target as a second id. Set names the target table in its payload,
    // while a list instruction takes it from the selected field, hence the extra parameter.
    auto with_link = [&](const sync::ObjectID& first, const Instruction::Payload& payload, StringData target_table) {
        ids[0] = GlobalID{sel.table, first};
        if (payload.type == type_Link) {
            ids[1] = GlobalID{target_table, payload.data.link.target};
            return size_t(2);
        }
        return size_t(1);
    };
    switch (instr.type) {
        case Type::SelectField:
            ids[0] = GlobalID{sel.table, instr.get_as<Instruction::SelectField>().object};
            return 1;
        case Type::CreateObject:
            ids[0] = GlobalID{sel.table, instr.get_as<Instruction::CreateObject>().object};
            return 1;
        case Type::EraseObject:
            ids[0] = GlobalID{sel.table, instr.get_as<Instruction::EraseObject>().object};
            return 1;
        case Type::AddInteger:
            ids[0] = GlobalID{sel.table, instr.get_as<Instruction::AddInteger>().object};
            return 1;
        case Type::InsertSubstring:
            ids[0] = GlobalID{sel.table, instr.get_as<Instruction::InsertSubstring>().object};
            return 1;
        case Type::EraseSubstring:
            ids[0] = GlobalID{sel.table, instr.get_as<Instruction::EraseSubstring>().object};
            return 1;
        case Type::Set: {
            const auto& set = instr.get_as<Instruction::Set>();
            StringData target;
            if (set.payload.type == type_Link)
                target = cs.get_string(set.payload.data.link.target_table);
            return with_link(set.object, set.payload, target);
        }
        case Type::ArraySet:
            return with_link(sel.object, instr.get_as<Instruction::ArraySet>().payload, sel.link_target_table);
        case Type::ArrayInsert:
            return with_link(sel.object, instr.get_as<Instruction::ArrayInsert>().payload, sel.link_target_table);
        // These carry no object of their own and no link payload, so the selected object is the
        // one they touch.
        case Type::ArrayMove:
        case Type::ArraySwap:
        case Type::ArrayErase:
        case Type::ArrayClear:
            ids[0] = GlobalID{sel.table, sel.object};
            return 1;
        // Zero means that no object is involved. Both passes handle these types before asking for
        // ids, which is why they can assert at least one.
        case Type::SelectTable:
        case Type::AddTable:
        case Type::EraseTable:
        case Type::ClearTable:
        case Type::AddColumn:
        case Type::EraseColumn:
            return 0;
    }
    TESSEL_TERMINATE("Invalid instruction type.");
}

// --- The two passes ---

void ChangesetIndex::scan_changeset(Changeset& cs)
{
    // Once a destructive change has been seen, groups are not consulted any more, so the remaining
    // changesets need no scan.
    if (m_contains_destructive_schema_changes)
        return;
    Selection sel;
    for (auto it = cs.begin(); it != cs.end(); ++it) {
        const Instruction& instr = *it;
        update_selection(cs, instr, sel);
        switch (instr.type) {
            case Type::SelectTable:
            case Type::SelectField:
                break;
            case Type::AddTable:
                schema_conflict_group(cs.get_string(instr.get_as<Instruction::AddTable>().table));
                break;
            case Type::EraseTable:
            case Type::ClearTable:
            case Type::EraseColumn:
                // One such instruction anywhere in the batch discards the groups built from the
                // changesets before it as well.
                m_contains_destructive_schema_changes = true;
                clear();
                return;
            case Type::AddColumn: {
                const auto& ac = instr.get_as<Instruction::AddColumn>();
                // A link column ties the schema groups of both classes. Columns from A to B and
                // from B to C leave one group of size 3; a column from A to A finds the same group
                // twice and the merge returns at once.
                ConflictGroup& cg = schema_conflict_group(sel.table);
                if (is_link_column(ac.type))
                    merge_conflict_groups(cg, schema_conflict_group(cs.get_string(ac.link_target_table)));
                break;
            }
            default: {
                GlobalID ids[2];
                size_t num_ids = get_object_ids_in_instruction(cs, instr, ids, 2, sel);
                TESSEL_ASSERT(num_ids >= 1);
                TESSEL_ASSERT(num_ids <= 2);
                // Ties are transitive: if X is set to link to Y and a list of Z then gets a link
                // to Y, then X, Y and Z end up in one group, although X and Z never name each
                // other.
                ConflictGroup& cg = object_conflict_group(ids[0]);
                if (num_ids == 2 && m_links_join_groups)
                    merge_conflict_groups(cg, object_conflict_group(ids[1]));
                break;
            }
        }
    }
}

void ChangesetIndex::add_changeset(Changeset& cs)
{
    // A changeset without positions gets no entry, since RangeIterator expects a non-empty range.
    // Clearing first makes a repeated call replace the entry.
    if (cs.begin() != cs.end()) {
        auto& v = m_everything[&cs];
        v.clear();
        v.push_back(Range{cs.begin(), cs.end()});
    }
    if (m_contains_destructive_schema_changes)
        return;

    Selection sel;
    const Changeset::iterator end = cs.end();
    // Positions of the selections in force, kept in step with sel; the end stands for none, and
    // add_instruction_at does not accept it.
    Changeset::iterator last_select_table = end;
    Changeset::iterator last_select_field = end;
    for (auto it = cs.begin(); it != end; ++it) {
        const Instruction& instr = *it;
        update_selection(cs, instr, sel);
        switch (instr.type) {
            case Type::SelectTable:
                last_select_table = it;
                last_select_field = end;
                break;
            case Type::SelectField: {
                last_select_field = it;
                // Only rules that reach across links (an object, table or
                // column erasure, a table clearing) act on a SelectField;
                // without them it matters only as the selection of the list
                // instructions after it, which bring it along themselves.
                if (!m_links_join_groups)
                    break;
                ConflictGroup& cg = object_conflict_group(
                    GlobalID{sel.table, instr.get_as<Instruction::SelectField>().object});
                // The same SelectTable is added again for later instructions under it;
                // add_instruction_at absorbs the repeats.
                add_instruction_at(cg.ranges, cs, last_select_table);
                add_instruction_at(cg.ranges, cs, it);
                break;
            }
            case Type::AddTable: {
                ConflictGroup& cg = schema_conflict_group(cs.get_string(instr.get_as<Instruction::AddTable>().table));
                add_instruction_at(cg.ranges, cs, it);
                break;
            }
            case Type::EraseTable:
            case Type::ClearTable:
            case Type::EraseColumn:
                TESSEL_TERMINATE("Call scan_changeset() before add_changeset().");
            case Type::AddColumn: {
                const auto& p = instr.get_as<Instruction::AddColumn>();
                ConflictGroup& cg = schema_conflict_group(sel.table);
                if (is_link_column(p.type)) {
                    const Changeset& log = cs;
                    // Holds because scan_changeset has merged the two classes, so this changeset
                    // must have been scanned too.
                    TESSEL_ASSERT(&cg == &schema_conflict_group(log.get_string(p.link_target_table)));
                }
                add_instruction_at(cg.ranges, cs, last_select_table);
                add_instruction_at(cg.ranges, cs, it);
                break;
            }
            default: {
                if (uint8_t(instr.type) >= Instruction::num_types)
                    TESSEL_TERMINATE("Invalid instruction.");
                if (m_left_out && !m_left_out->empty() && m_left_out->count(it.m_inner))
                    break;
                GlobalID ids[2];
                size_t num_ids = get_object_ids_in_instruction(cs, instr, ids, 2, sel);
                TESSEL_ASSERT(num_ids >= 1);
                TESSEL_ASSERT(num_ids <= 2);
                ConflictGroup& cg = object_conflict_group(ids[0]);
                for (size_t i = 1; i < num_ids && m_links_join_groups; ++i)
                    TESSEL_ASSERT(&cg == &object_conflict_group(ids[i]));
                // The selections are filed before the instruction that needs them. With
                // SelectTable, SelectField and ArrayInsert at positions 0, 1 and 2, the group gets
                // the single range [0, 3); a later Set on the same object at 5 adds [5, 6).
                add_instruction_at(cg.ranges, cs, last_select_table);
                if (is_array_instruction(instr.type))
                    add_instruction_at(cg.ranges, cs, last_select_field);
                add_instruction_at(cg.ranges, cs, it);
                break;
            }
        }
    }
}

// --- Queries ---

ChangesetIndex::Ranges* ChangesetIndex::get_modifications_for_object(const GlobalID& id)
{
    // The answer covers the object's whole group, so it can hold instructions on other objects
    // tied to it by links. A miss returns the shared m_empty, which must therefore stay empty.
    if (m_contains_destructive_schema_changes)
        return &m_everything;
    auto outer = m_object_instructions.find(id.table);
    if (outer == m_object_instructions.end())
        return &m_empty;
    auto inner = outer->second.find(id.object_id);
    if (inner == outer->second.end())
        return &m_empty;
    return &inner->second->ranges;
}

ChangesetIndex::Ranges* ChangesetIndex::get_schema_changes_for_class(StringData table)
{
    // As for objects, the result spans the classes joined to this one by link columns.
    if (m_contains_destructive_schema_changes)
        return &m_everything;
    auto found = m_schema_instructions.find(table);
    if (found == m_schema_instructions.end())
        return &m_empty;
    return &found->second->ranges;
}

// --- Editing ---

ChangesetIndex::RangeIterator ChangesetIndex::erase_instruction(RangeIterator pos)
{
    // The iterator must not be at the end, as its changeset and slot are read directly. The slot
    // checks catch a position that belongs to another changeset.
    Changeset& cs = *pos.m_outer->first;
    Changeset::InstructionContainer* slots = cs.slots().data();
    Changeset::InstructionContainer* slots_end = slots + cs.slots().size();
    TESSEL_ASSERT(pos.m_pos.m_inner >= slots);
    TESSEL_ASSERT(pos.m_pos.m_inner < slots_end);
    pos.m_pos.m_inner->erase(pos.m_pos.m_pos);

    // The erased position itself is the first candidate for the next one, and skip_empty() moves
    // it on where nothing is left.
    Changeset::iterator next = pos.m_pos;
    next.skip_empty();

    RangeIterator new_pos = pos;
    // Less-than matters here: skipping can overshoot the range. After erasing 3 in [3, 4), the
    // next filled position may be 6, which a test for inequality would accept although it lies
    // outside the group.
    if (next < pos.m_inner->end) {
        new_pos.m_pos = next;
        return new_pos;
    }
    // The range is used up, so go on to the next range, then to the next changeset, and otherwise
    // become the end iterator in the same form as operator++ leaves it.
    ++new_pos.m_inner;
    if (new_pos.m_inner == new_pos.m_outer->second.end()) {
        ++new_pos.m_outer;
        if (new_pos.m_outer == new_pos.m_ranges->end()) {
            new_pos.m_inner = {};
            new_pos.m_pos = {};
            return new_pos;
        }
        TESSEL_ASSERT(new_pos.m_outer != new_pos.m_ranges->end());
        new_pos.m_inner = new_pos.m_outer->second.begin();
        TESSEL_ASSERT(new_pos.m_inner != new_pos.m_outer->second.end());
    }
    else {
        TESSEL_ASSERT(new_pos.m_inner < new_pos.m_outer->second.end());
    }
    new_pos.m_pos = new_pos.m_inner->begin;
    TESSEL_ASSERT(new_pos.m_pos != new_pos.m_inner->end);
    return new_pos;
}

void ChangesetIndex::add_instruction_at(Ranges& ranges, Changeset& changeset, Changeset::iterator pos)
{
    util::metered::vector<Range>& v = ranges[&changeset];
    TESSEL_ASSERT(pos != changeset.end());
    const Range range{pos, pos.next_position()};
    // Inserting before the first range that does not begin earlier keeps the vector sorted by
    // begin; overlaps are settled below.
    auto at = std::find_if(v.begin(), v.end(), [&](const Range& r) { return !(r.begin < range.begin); });
    auto new_range = v.insert(at, range);
    size_t inserted = size_t(new_range - v.begin());
    // The sweep starts at the left neighbour, as ranges further left were already apart. Adding 1
    // to [0, 1) and [2, 3) first joins the left pair into [0, 2), then the right one into [0, 3).
    size_t i = inserted > 0 ? inserted - 1 : 0;
    while (i + 1 < v.size() && i <= inserted) {
        if (!(v[i].end < v[i + 1].begin)) {
            // The end may just grow. Adding 1 to [0, 3) inserts [1, 2), and taking over its end
            // would cut the range to [0, 2).
            if (v[i].end < v[i + 1].end)
                v[i].end = v[i + 1].end;
            v.erase(v.begin() + ptrdiff_t(i + 1));
            // The new position now lives in range i, so the bound moves with it and the sweep
            // stops at the first gap to its right.
            if (inserted > i)
                inserted = i;
        }
        else {
            ++i;
        }
    }
}

} // namespace tessel::_impl
