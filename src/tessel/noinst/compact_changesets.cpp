#include <tessel/noinst/compact_changesets.hpp>

#include <tessel/noinst/changeset_index.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/util/allocation_metrics.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>
#include <string_view>
#include <tuple>

namespace tessel::_impl {

namespace {

using sync::Changeset;
using sync::Instruction;
using sync::ObjectID;

struct Position {
    Changeset* changeset = nullptr;
    Changeset::iterator it;

    explicit operator bool() const noexcept
    {
        return changeset != nullptr;
    }
    Instruction* get() const noexcept
    {
        return it.get();
    }
    void erase() const
    {
        it.m_inner->erase(it.m_pos);
    }
};

struct StringLess {
    bool operator()(StringData a, StringData b) const noexcept
    {
        return std::string_view(a) < std::string_view(b);
    }
};

struct ListEntry {
    Position select_field;
    Position first_instr;
    uint32_t prior_size = 0;
};

struct ObjectEntry {
    Position creation;
    ChangesetIndex::Ranges instruction_ranges;
    util::metered::map<StringData, ListEntry, StringLess> list_entries;
    util::metered::map<StringData, util::metered::set<ObjectID>, StringLess> linked_from;
};

using ObjectsOfClass = util::metered::map<ObjectID, ObjectEntry>;
using Index = util::metered::map<StringData, ObjectsOfClass, StringLess>;

template <class T>
T& get_as(Instruction& instr)
{
    if (instr.type != sync::instruction_type_of<T>)
        TESSEL_TERMINATE("Assertion failed: type == GetInstructionType<T>::value");
    return instr.get_as<T>();
}

// Every position of an object's ranges, changesets by version, in order.
// Ranges of a parsed changeset span whole slots.
template <class F>
void for_each_position(ObjectEntry& entry, F&& f)
{
    for (auto& [changeset, ranges] : entry.instruction_ranges) {
        for (const ChangesetIndex::Range& range : ranges) {
            TESSEL_ASSERT(range.begin.m_pos == 0);
            TESSEL_ASSERT(range.end.m_pos == 0);
            for (auto* slot = range.begin.m_inner; slot != range.end.m_inner; ++slot) {
                Position pos{changeset, Changeset::iterator{slot, range.begin.m_end, 0}};
                Instruction* instr = pos.get();
                TESSEL_ASSERT(instr);
                f(pos, *instr);
            }
        }
    }
}

class Compactor {
public:
    void pass_1(Changeset& changeset)
    {
        if (changeset.slots().empty())
            return;
        m_selected_class = StringData();
        m_list = SelectedList();
        for (auto it = changeset.begin(); it != changeset.end(); ++it) {
            Position pos{&changeset, it};
            index_instruction(pos, *it);
        }
    }

    void pass_2()
    {
        for (auto& [class_name, objects] : m_index) {
            for (auto& [id, entry] : objects) {
                util::metered::map<StringData, Position, StringLess> last_set;
                for_each_position(entry, [&](const Position& pos, Instruction& instr) {
                    switch (instr.type) {
                        case Instruction::Type::AddInteger:
                            last_set.erase(pos.changeset->get_string(instr.get_as<Instruction::AddInteger>().field));
                            break;
                        case Instruction::Type::InsertSubstring:
                            last_set.erase(
                                pos.changeset->get_string(instr.get_as<Instruction::InsertSubstring>().field));
                            break;
                        case Instruction::Type::EraseSubstring:
                            last_set.erase(
                                pos.changeset->get_string(instr.get_as<Instruction::EraseSubstring>().field));
                            break;
                        case Instruction::Type::Set: {
                            StringData field = pos.changeset->get_string(instr.get_as<Instruction::Set>().field);
                            auto found = last_set.find(field);
                            if (found != last_set.end()) {
                                if (found->second.changeset->origin_timestamp <= pos.changeset->origin_timestamp)
                                    found->second.erase();
                                found->second = pos;
                            }
                            else {
                                last_set.emplace(field, pos);
                            }
                            break;
                        }
                        default:
                            break;
                    }
                });
            }
        }
    }

    static void pass_3(Changeset& changeset)
    {
        Position pending_table, pending_field;
        for (auto it = changeset.begin(); it != changeset.end(); ++it) {
            auto erase_pending = [&](Position& pending) {
                if (!pending)
                    return;
                // An earlier element of the same list slot moves the
                // current one down.
                if (pending.it.m_inner == it.m_inner && pending.it.m_pos < it.m_pos)
                    --it.m_pos;
                pending.erase();
                pending = Position();
            };
            switch (it->type) {
                case Instruction::Type::SelectTable:
                    erase_pending(pending_table);
                    erase_pending(pending_field);
                    pending_table = Position{&changeset, it};
                    break;
                case Instruction::Type::SelectField:
                    erase_pending(pending_field);
                    pending_field = Position{&changeset, it};
                    break;
                default:
                    pending_table = Position();
                    pending_field = Position();
                    break;
            }
        }
    }

private:
    struct SelectedList {
        ObjectID object;
        StringData field;
        StringData link_target_table;
        Position select_field;
        bool selected = false;
    };

    Index m_index;
    StringData m_selected_class;
    SelectedList m_list;

    ObjectEntry& entry(StringData class_name, ObjectID id)
    {
        return m_index[class_name][id];
    }

    ObjectEntry* find_entry(StringData class_name, ObjectID id)
    {
        auto c = m_index.find(class_name);
        if (c == m_index.end())
            return nullptr;
        auto o = c->second.find(id);
        return o == c->second.end() ? nullptr : &o->second;
    }

    static void add_position(ObjectEntry& e, const Position& pos)
    {
        ChangesetIndex::add_instruction_at(e.instruction_ranges, *pos.changeset, pos.it);
    }

    void mark_list(ObjectEntry& e, const Position& pos, uint32_t prior_size)
    {
        ListEntry& list = e.list_entries[m_list.field];
        if (list.first_instr)
            return;
        list.select_field = m_list.select_field;
        list.first_instr = pos;
        list.prior_size = prior_size;
    }

    // Instructions before any selection name no object this pass can track;
    // they are left alone.
    bool class_selected() const noexcept
    {
        return !m_selected_class.is_null();
    }

    void index_instruction(const Position& pos, Instruction& instr)
    {
        Changeset& cs = *pos.changeset;
        switch (instr.type) {
            case Instruction::Type::SelectTable:
                m_selected_class = cs.get_string(instr.get_as<Instruction::SelectTable>().table);
                return;
            case Instruction::Type::SelectField: {
                const auto& i = instr.get_as<Instruction::SelectField>();
                m_list.object = i.object;
                m_list.field = cs.get_string(i.field);
                m_list.link_target_table = cs.get_string(i.link_target_table);
                m_list.select_field = pos;
                m_list.selected = true;
                if (class_selected())
                    add_position(entry(m_selected_class, i.object), pos);
                return;
            }
            case Instruction::Type::AddTable:
            case Instruction::Type::EraseTable:
            case Instruction::Type::AddColumn:
            case Instruction::Type::EraseColumn:
                return;
            default:
                break;
        }
        if (!class_selected())
            return;
        switch (instr.type) {
            case Instruction::Type::CreateObject:
                entry(m_selected_class, instr.get_as<Instruction::CreateObject>().object).creation = pos;
                return;
            case Instruction::Type::EraseObject: {
                const ObjectID id = instr.get_as<Instruction::EraseObject>().object;
                auto& objects = m_index[m_selected_class];
                auto found = objects.find(id);
                if (found != objects.end()) {
                    erase_object_instructions(found->second, pos);
                    objects.erase(found);
                }
                return;
            }
            case Instruction::Type::ClearTable: {
                auto c = m_index.find(m_selected_class);
                if (c == m_index.end())
                    return;
                while (!c->second.empty()) {
                    auto first = c->second.begin();
                    erase_object_instructions(first->second, pos);
                    c->second.erase(first);
                }
                return;
            }
            case Instruction::Type::Set: {
                const auto& i = instr.get_as<Instruction::Set>();
                ObjectEntry& e = entry(m_selected_class, i.object);
                if (i.payload.type == type_Link) {
                    const auto& link = i.payload.data.link;
                    entry(cs.get_string(link.target_table), link.target).linked_from[m_selected_class].insert(
                        i.object);
                }
                add_position(e, pos);
                return;
            }
            case Instruction::Type::AddInteger:
                add_position(entry(m_selected_class, instr.get_as<Instruction::AddInteger>().object), pos);
                return;
            case Instruction::Type::InsertSubstring:
                add_position(entry(m_selected_class, instr.get_as<Instruction::InsertSubstring>().object), pos);
                return;
            case Instruction::Type::EraseSubstring:
                add_position(entry(m_selected_class, instr.get_as<Instruction::EraseSubstring>().object), pos);
                return;
            default:
                break;
        }
        if (!m_list.selected)
            return;
        ObjectEntry& e = entry(m_selected_class, m_list.object);
        switch (instr.type) {
            case Instruction::Type::ArraySet:
            case Instruction::Type::ArrayInsert: {
                const bool is_set = instr.type == Instruction::Type::ArraySet;
                const Instruction::Payload& payload = is_set ? instr.get_as<Instruction::ArraySet>().payload
                                                             : instr.get_as<Instruction::ArrayInsert>().payload;
                const uint32_t prior_size = is_set ? instr.get_as<Instruction::ArraySet>().prior_size
                                                   : instr.get_as<Instruction::ArrayInsert>().prior_size;
                if (payload.type == type_Link) {
                    const StringData link_target_table = cs.get_string(payload.data.link.target_table);
                    if (is_set && link_target_table != m_list.link_target_table)
                        TESSEL_TERMINATE("Assertion failed: link_target_table == selected_link_target_table");
                    entry(m_list.link_target_table, payload.data.link.target)
                        .linked_from[m_selected_class]
                        .insert(m_list.object);
                    mark_list(e, pos, prior_size);
                }
                break;
            }
            case Instruction::Type::ArrayErase:
                mark_list(e, pos, instr.get_as<Instruction::ArrayErase>().prior_size);
                break;
            case Instruction::Type::ArrayClear:
                mark_list(e, pos, instr.get_as<Instruction::ArrayClear>().prior_size);
                break;
            default:
                break;
        }
        add_position(e, pos);
    }

    bool linked_from_surviving_object(const ObjectEntry& e) const
    {
        for (const auto& [class_name, ids] : e.linked_from) {
            auto c = m_index.find(class_name);
            if (c == m_index.end())
                continue;
            for (const ObjectID& id : ids) {
                if (c->second.count(id))
                    return true;
            }
        }
        return false;
    }

    void erase_object_instructions(ObjectEntry& e, const Position& erasing)
    {
        bool remove_all = false;
        if (e.creation) {
            const auto& create = get_as<Instruction::CreateObject>(*e.creation.get());
            remove_all = !create.has_primary_key && !linked_from_surviving_object(e);
        }

        for_each_position(e, [&](const Position& pos, Instruction& instr) {
            if (remove_all || e.list_entries.empty()) {
                pos.erase();
                return;
            }
            for (auto& [field, list] : e.list_entries) {
                const bool link_list_instr_must_be_substituted = list.first_instr.it == pos.it;
                const bool select_field_must_be_kept = list.select_field.it == pos.it;
                TESSEL_ASSERT(!select_field_must_be_kept || !link_list_instr_must_be_substituted);
                if (link_list_instr_must_be_substituted) {
                    const Instruction::Type type = instr.type;
                    TESSEL_ASSERT(type == Instruction::Type::ArraySet || type == Instruction::Type::ArrayInsert ||
                                  type == Instruction::Type::ArrayErase || type == Instruction::Type::ArrayClear);
                    if (type != Instruction::Type::ArrayClear) {
                        Instruction::ArrayClear clear;
                        clear.prior_size = list.prior_size;
                        instr = clear;
                    }
                    return;
                }
                if (select_field_must_be_kept) {
                    TESSEL_ASSERT(instr.type == Instruction::Type::SelectField);
                    return;
                }
            }
            pos.erase();
        });

        if (remove_all) {
            e.creation.erase();
            if (Instruction* instr = erasing.get(); instr && instr->type == Instruction::Type::EraseObject)
                erasing.erase();
        }
    }
};

// Whether the passes over objects could erase anything: only an erased
// object, a cleared table or a field of one object set twice lets them.
// Most changesets hold none of these, and the object index costs several
// allocations per object, far more than this one scan and sort. Checks what
// indexing would check, so that a malformed changeset fails alike.
bool objects_need_compaction(const Changeset* changesets, size_t num_changesets)
{
    struct FieldSet {
        ObjectID object;
        StringData class_name;
        StringData field;
    };
    util::metered::vector<FieldSet> sets;
    for (size_t i = 0; i < num_changesets; ++i) {
        const Changeset& cs = changesets[i];
        StringData selected_class;
        StringData list_target;
        bool list_selected = false;
        for (const Instruction& instr : cs) {
            switch (instr.type) {
                case Instruction::Type::SelectTable:
                    selected_class = cs.get_string(instr.get_as<Instruction::SelectTable>().table);
                    break;
                case Instruction::Type::SelectField:
                    list_target = cs.get_string(instr.get_as<Instruction::SelectField>().link_target_table);
                    list_selected = true;
                    break;
                case Instruction::Type::EraseObject:
                case Instruction::Type::ClearTable:
                    if (!selected_class.is_null())
                        return true;
                    break;
                case Instruction::Type::Set:
                    if (!selected_class.is_null()) {
                        const auto& set = instr.get_as<Instruction::Set>();
                        sets.push_back({set.object, selected_class, cs.get_string(set.field)});
                    }
                    break;
                case Instruction::Type::ArraySet: {
                    const auto& set = instr.get_as<Instruction::ArraySet>();
                    if (!selected_class.is_null() && list_selected && set.payload.type == type_Link &&
                        cs.get_string(set.payload.data.link.target_table) != list_target)
                        TESSEL_TERMINATE("Assertion failed: link_target_table == selected_link_target_table");
                    break;
                }
                default:
                    break;
            }
        }
    }
    // Objects first: they tell almost every pair apart without a string
    // comparison.
    auto key = [](const FieldSet& s) {
        return std::make_tuple(s.object, std::string_view(s.class_name), std::string_view(s.field));
    };
    std::sort(sets.begin(), sets.end(), [&](const FieldSet& a, const FieldSet& b) {
        return key(a) < key(b);
    });
    return std::adjacent_find(sets.begin(), sets.end(), [&](const FieldSet& a, const FieldSet& b) {
               return key(a) == key(b);
           }) != sets.end();
}

} // namespace

void compact_changesets(sync::Changeset* changesets, size_t num_changesets)
{
    if (objects_need_compaction(changesets, num_changesets)) {
        Compactor compactor;
        for (size_t i = 0; i < num_changesets; ++i)
            compactor.pass_1(changesets[i]);
        compactor.pass_2();
    }
    for (size_t i = 0; i < num_changesets; ++i)
        Compactor::pass_3(changesets[i]);
}

} // namespace tessel::_impl
