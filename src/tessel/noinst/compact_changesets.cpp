#include <tessel/noinst/compact_changesets.hpp>

#include <tessel/impl/input_stream.hpp>
#include <tessel/noinst/changeset_index.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/util/allocation_metrics.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>
#include <functional>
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

// Tells, one instruction at a time, whether compaction could remove
// anything: an erased object, a cleared table or a field of one object set
// twice gives the passes over objects something to do, and a selection
// followed by another that replaces it gives the pass over selections
// something. Most changesets hold none of these, and indexing objects costs
// several allocations per object, far more than this scan. It checks what
// indexing would check, so that a malformed changeset fails alike. One
// thread.
class CompactionScan {
public:
    void begin_changeset() noexcept
    {
        m_selected_class = StringData();
        m_list_target = StringData();
        m_list_selected = false;
        m_table_pending = m_field_pending = false;
        // Interned names are numbered per changeset.
        m_last_field = sync::InternString();
    }

    // `get_string` gives the name of an InternString of the changeset being
    // scanned.
    template <class GetString>
    void add(const Instruction& instr, GetString&& get_string)
    {
        ++m_instructions;
        switch (instr.type) {
            case Instruction::Type::SelectTable:
                m_selections_replaced |= m_table_pending || m_field_pending;
                m_table_pending = true;
                m_field_pending = false;
                m_selected_class = get_string(instr.get_as<Instruction::SelectTable>().table);
                m_selected_class_hash = string_hash(m_selected_class);
                return;
            case Instruction::Type::SelectField:
                m_selections_replaced |= m_field_pending;
                m_field_pending = true;
                m_list_target = get_string(instr.get_as<Instruction::SelectField>().link_target_table);
                m_list_selected = true;
                return;
            default:
                break;
        }
        m_table_pending = m_field_pending = false;
        if (m_selected_class.is_null())
            return;
        switch (instr.type) {
            case Instruction::Type::EraseObject:
            case Instruction::Type::ClearTable:
                m_objects_erased = true;
                break;
            case Instruction::Type::Set: {
                const auto& set = instr.get_as<Instruction::Set>();
                // A run of Sets mostly names one field: its name is hashed
                // once for the run.
                if (set.field != m_last_field) {
                    m_last_field_hash = string_hash(get_string(set.field));
                    m_last_field = set.field;
                }
                m_set_fields.push_back(field_hash(set.object, m_selected_class_hash, m_last_field_hash));
                note_order(set.object, m_last_field_hash);
                break;
            }
            case Instruction::Type::ArraySet: {
                const auto& set = instr.get_as<Instruction::ArraySet>();
                if (m_list_selected && set.payload.type == type_Link &&
                    get_string(set.payload.data.link.target_table) != m_list_target)
                    TESSEL_TERMINATE("Assertion failed: link_target_table == selected_link_target_table");
                break;
            }
            default:
                break;
        }
    }

    // Room for `n` Sets' hashes at once: growing the list by doubling
    // copied it and touched fresh memory a dozen times for a large
    // changeset, which cost more than the rest of its scan.
    void reserve_sets(size_t n)
    {
        m_set_fields.reserve(n);
    }

    bool objects_erased() const noexcept
    {
        return m_objects_erased;
    }
    // Whether a field of one object may be set twice outside what erasures
    // take; equal hashes of different fields only cost the pass over Sets.
    bool fields_set_twice()
    {
        if (m_sets_in_order)
            return false;
        // Sorted in place: a table of the hashes would be fresh memory for
        // every upload, whose page faults cost more than the sort once a
        // changeset sets tens of thousands of fields.
        std::sort(m_set_fields.begin(), m_set_fields.end());
        return std::adjacent_find(m_set_fields.begin(), m_set_fields.end()) != m_set_fields.end();
    }
    // Whether the passes over objects could erase anything.
    bool objects_need_compaction()
    {
        return m_objects_erased || fields_set_twice();
    }

    // Whether compaction could leave anything other than what was scanned;
    // without instructions it leaves no bytes at all.
    bool needs_compaction()
    {
        return m_instructions == 0 || m_selections_replaced || objects_need_compaction();
    }

private:
    StringData m_selected_class;
    StringData m_list_target;
    bool m_list_selected = false;
    // A selection not yet followed by an instruction working under it.
    bool m_table_pending = false;
    bool m_field_pending = false;
    bool m_selections_replaced = false;
    bool m_objects_erased = false;
    size_t m_instructions = 0;
    util::metered::vector<uint64_t> m_set_fields;
    // Sets that come object by object, each object after the last in the
    // order of class and identity, and each naming a field of its object
    // once, set no field twice: the usual bulk write is told so without
    // sorting its hashes, which took most of its scan. Any other order
    // leaves it to the sort.
    bool m_sets_in_order = true;
    bool m_have_last_object = false;
    std::tuple<uint64_t, uint64_t, uint64_t> m_last_object;
    util::metered::vector<uint64_t> m_last_object_fields;
    uint64_t m_selected_class_hash = 0;
    sync::InternString m_last_field;
    uint64_t m_last_field_hash = 0;

    static uint64_t mix(uint64_t h) noexcept
    {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 33);
    }
    void note_order(ObjectID object, uint64_t field)
    {
        if (!m_sets_in_order)
            return;
        const auto key = std::make_tuple(m_selected_class_hash, object.hi, object.lo);
        if (m_have_last_object && key == m_last_object) {
            // A field named again, or more fields than a short search
            // suits, go to the sort.
            constexpr size_t max_fields = 16;
            if (m_last_object_fields.size() == max_fields ||
                std::find(m_last_object_fields.begin(), m_last_object_fields.end(), field) !=
                    m_last_object_fields.end()) {
                m_sets_in_order = false;
                return;
            }
            m_last_object_fields.push_back(field);
            return;
        }
        if (m_have_last_object && key < m_last_object) {
            m_sets_in_order = false;
            return;
        }
        m_have_last_object = true;
        m_last_object = key;
        m_last_object_fields.clear();
        m_last_object_fields.push_back(field);
    }
    static uint64_t string_hash(StringData s) noexcept
    {
        return std::hash<std::string_view>()(std::string_view(s));
    }
    static uint64_t field_hash(ObjectID object, uint64_t class_hash, uint64_t field_hash) noexcept
    {
        uint64_t h = mix(object.hi ^ mix(object.lo));
        h = mix(h ^ class_hash);
        return mix(h ^ field_hash);
    }
};

// Collects the strings of a parse of one contiguous block of bytes. The
// parser hands over views of that block, which outlive the scan, so nothing
// is copied; a range's offset is the string's number.
class ScanningHandler : public sync::InstructionHandler {
public:
    explicit ScanningHandler(CompactionScan& scan) noexcept
        : m_scan(scan)
    {
    }

    void set_intern_string(uint32_t index, sync::StringBufferRange range) override
    {
        if (m_interned.size() <= index)
            m_interned.resize(size_t(index) + 1);
        m_interned[index] = m_strings[range.offset];
    }
    sync::StringBufferRange add_string_range(StringData data) override
    {
        m_strings.push_back(data);
        return sync::StringBufferRange{uint32_t(m_strings.size() - 1), uint32_t(data.size())};
    }
    void operator()(const Instruction& instr) override
    {
        m_scan.add(instr, [this](sync::InternString s) {
            return m_interned[s.value];
        });
    }

private:
    CompactionScan& m_scan;
    util::metered::vector<StringData> m_strings;
    util::metered::vector<StringData> m_interned;
};

} // namespace

void compact_changesets(sync::Changeset* changesets, size_t num_changesets)
{
    CompactionScan scan;
    for (size_t i = 0; i < num_changesets; ++i) {
        const Changeset& cs = changesets[i];
        scan.begin_changeset();
        for (const Instruction& instr : cs) {
            scan.add(instr, [&](sync::InternString s) {
                return cs.get_string(s);
            });
        }
    }
    // Erasures never add a Set: without a field set twice, the pass over
    // Sets finds nothing to drop after them either.
    const bool fields_set_twice = scan.fields_set_twice();
    if (scan.objects_erased() || fields_set_twice) {
        Compactor compactor;
        for (size_t i = 0; i < num_changesets; ++i)
            compactor.pass_1(changesets[i]);
        if (fields_set_twice)
            compactor.pass_2();
    }
    for (size_t i = 0; i < num_changesets; ++i)
        Compactor::pass_3(changesets[i]);
}

bool changeset_needs_compaction(const char* data, size_t size)
{
    CompactionScan scan;
    // No Set takes fewer bytes than its code, payload type, field, the two
    // halves of its object's identity and its default flag.
    constexpr size_t min_set_size = 6;
    scan.reserve_sets(size / min_set_size);
    scan.begin_changeset();
    ScanningHandler handler(scan);
    SimpleNoCopyInputStream in(data, size);
    ChangesetParser().parse(in, handler);
    return scan.needs_compaction();
}

} // namespace tessel::_impl
