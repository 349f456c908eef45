#include <tessel/sync/transform.hpp>

#include <tessel/noinst/changeset_index.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/util/allocation_metrics.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/logger.hpp>

#include <string>
#include <type_traits>

namespace tessel::_impl {

using sync::Changeset;
using sync::Instruction;
using sync::InternString;
using sync::ObjectID;
using Type = Instruction::Type;

namespace {

const util::AllocationMetric g_transform_metric{"transform"};

constexpr ObjectID no_object{~uint64_t(0), ~uint64_t(0)};

int level_of(Type type) noexcept
{
    switch (type) {
        case Type::AddTable:
        case Type::EraseTable:
            return 0;
        case Type::SelectField:
        case Type::ArraySet:
        case Type::ArrayInsert:
        case Type::ArrayMove:
        case Type::ArraySwap:
        case Type::ArrayErase:
        case Type::ArrayClear:
            return 2;
        default:
            return 1;
    }
}

size_t count_instructions(const Changeset& cs) noexcept
{
    return cs.size();
}

} // namespace

// --- Cursors ---

class TransformerImpl::Side {
public:
    explicit Side(MergeContext& context) noexcept
        : m_context(context)
    {
    }

    MergeContext& m_context;
    Changeset* m_changeset = nullptr;
    uint64_t m_origin_timestamp = 0;
    uint64_t m_origin_file_ident = 0;
    InternString m_selected_table;
    InternString m_selected_link_target_table;
    InternString m_selected_field;
    ObjectID m_selected_object = no_object;
    bool was_discarded = false;
    int m_level = 0;

    // A name of this side's changeset; null for none.
    StringData name(InternString s) const noexcept
    {
        return s == InternString::npos ? StringData() : m_changeset->get_string(s);
    }
    StringData selected_table() const noexcept
    {
        return name(m_selected_table);
    }
    void clear_selection() noexcept
    {
        m_selected_table = m_selected_link_target_table = m_selected_field = InternString::npos;
        m_selected_object = no_object;
        m_level = 0;
    }
    // Later by (origin timestamp, origin file ident).
    bool is_later_than(const Side& other) const noexcept
    {
        return m_origin_timestamp > other.m_origin_timestamp ||
               (m_origin_timestamp == other.m_origin_timestamp && m_origin_file_ident > other.m_origin_file_ident);
    }

protected:
    ~Side() = default;
};

class TransformerImpl::MajorSide : public Side {
public:
    using Side::Side;

    Changeset::iterator m_position;
    // What the local changeset's own SelectTable and SelectField have
    // selected; the working selection above returns to it after each
    // instruction.
    InternString m_established_table;
    InternString m_established_link_target_table;
    InternString m_established_field;
    ObjectID m_established_object = no_object;

    struct Saved {
        InternString table, link_target_table, field;
        InternString established_table, established_link_target_table, established_field;
        ObjectID object, established_object;
        int level;
        bool was_discarded;
    };

    void set_changeset(Changeset& cs) noexcept
    {
        m_changeset = &cs;
        clear_selection();
        m_established_table = m_established_link_target_table = m_established_field = InternString::npos;
        m_established_object = no_object;
        m_position = cs.begin();
    }

    void init_with_instruction(Changeset::iterator position) noexcept
    {
        TESSEL_ASSERT(!(position < m_changeset->begin()));
        TESSEL_ASSERT(position != m_changeset->end());
        m_position = position;
        skip_tombstones();
        was_discarded = false;
        m_origin_timestamp = m_changeset->origin_timestamp;
        m_origin_file_ident = m_changeset->origin_file_ident;
        const Instruction& instr = *m_position;
        if (instr.type == Type::SelectTable) {
            m_selected_table = m_established_table = instr.get_as<Instruction::SelectTable>().table;
            m_selected_field = m_established_field = InternString::npos;
            m_selected_link_target_table = m_established_link_target_table = InternString::npos;
            m_selected_object = m_established_object = no_object;
        }
        else if (instr.type == Type::SelectField) {
            const auto& sf = instr.get_as<Instruction::SelectField>();
            m_selected_field = m_established_field = sf.field;
            m_selected_object = m_established_object = sf.object;
            m_selected_link_target_table = m_established_link_target_table = sf.link_target_table;
        }
        m_level = level_of(instr.type);
    }

    void skip_tombstones() noexcept
    {
        m_position.skip_empty();
    }
    void next_instruction() noexcept
    {
        TESSEL_ASSERT(m_position != m_changeset->end());
        m_position = m_position.next_position();
        skip_tombstones();
    }
    Instruction* get() const noexcept
    {
        return m_position.get();
    }
    template <class T>
    T& as() noexcept
    {
        return m_position->get_as<T>();
    }

    void discard()
    {
        m_position.m_inner->erase(m_position.m_pos);
        was_discarded = true;
        m_changeset->is_dirty = true;
        m_position.skip_empty();
    }

    void restore_working_selection() noexcept
    {
        m_selected_table = m_established_table;
        m_selected_link_target_table = m_established_link_target_table;
        m_selected_field = m_established_field;
        m_selected_object = m_established_object;
    }

    Saved save() const noexcept
    {
        return Saved{m_selected_table,     m_selected_link_target_table,
                     m_selected_field,     m_established_table,
                     m_established_link_target_table, m_established_field,
                     m_selected_object,    m_established_object,
                     m_level,              was_discarded};
    }
    void restore(const Saved& s) noexcept
    {
        m_selected_table = s.table;
        m_selected_link_target_table = s.link_target_table;
        m_selected_field = s.field;
        m_established_table = s.established_table;
        m_established_link_target_table = s.established_link_target_table;
        m_established_field = s.established_field;
        m_selected_object = s.object;
        m_established_object = s.established_object;
        m_level = s.level;
        was_discarded = s.was_discarded;
    }

    // Puts the instructions before the current one and merges each of them
    // with the incoming instructions still to come.
    void prepend(const Instruction* begin, const Instruction* end);
};

class TransformerImpl::MinorSide : public Side {
public:
    using Side::Side;

    ChangesetIndex::RangeIterator m_position;
    ChangesetIndex* m_index = nullptr;
    ChangesetIndex::Ranges* m_ranges = nullptr;

    struct Saved {
        ChangesetIndex::RangeIterator position;
        Changeset* changeset;
        InternString table, link_target_table, field;
        ObjectID object;
        int level;
        bool was_discarded;
    };

    ChangesetIndex::RangeIterator end() const noexcept
    {
        return ChangesetIndex::RangeIterator(m_ranges, true);
    }
    bool at_end() const noexcept
    {
        return m_position.m_outer == m_ranges->end();
    }
    // The selection names strings of its own changeset: one that starts
    // without a SelectTable (an EraseTable, say) must not read the last
    // changeset's.
    void follow_position() noexcept
    {
        Changeset* changeset = at_end() ? nullptr : m_position.m_outer->first;
        if (changeset != m_changeset) {
            m_selected_table = m_selected_link_target_table = m_selected_field = InternString::npos;
            m_selected_object = no_object;
        }
        m_changeset = changeset;
    }

    void init_with_instruction(const ChangesetIndex::RangeIterator& position) noexcept
    {
        TESSEL_ASSERT(position != end());
        m_position = position;
        skip_tombstones();
        follow_position();
        was_discarded = false;
        m_origin_timestamp = m_changeset->origin_timestamp;
        m_origin_file_ident = m_changeset->origin_file_ident;
        const Instruction& instr = get();
        if (instr.type == Type::SelectTable) {
            m_selected_table = instr.get_as<Instruction::SelectTable>().table;
        }
        else if (instr.type == Type::SelectField) {
            const auto& sf = instr.get_as<Instruction::SelectField>();
            m_selected_field = sf.field;
            m_selected_object = sf.object;
            m_selected_link_target_table = sf.link_target_table;
        }
        m_level = level_of(instr.type);
    }

    void skip_tombstones() noexcept
    {
        while (!at_end() && !m_position.m_pos.get())
            ++m_position;
        follow_position();
    }
    void next_instruction() noexcept
    {
        TESSEL_ASSERT(m_position != end());
        ++m_position;
        skip_tombstones();
    }
    Instruction& get() const noexcept
    {
        Instruction* instr = m_position.m_pos.get();
        TESSEL_ASSERT(instr != nullptr);
        return *instr;
    }
    template <class T>
    T& as() noexcept
    {
        return get().get_as<T>();
    }

    void discard()
    {
        was_discarded = true;
        Changeset* cs = m_position.m_outer->first;
        m_position = m_index->erase_instruction(m_position);
        cs->is_dirty = true;
        follow_position();
    }

    Saved save() const noexcept
    {
        return Saved{m_position,      m_changeset,     m_selected_table, m_selected_link_target_table,
                     m_selected_field, m_selected_object, m_level,        was_discarded};
    }
    void restore(const Saved& s) noexcept
    {
        m_position = s.position;
        m_changeset = s.changeset;
        m_selected_table = s.table;
        m_selected_link_target_table = s.link_target_table;
        m_selected_field = s.field;
        m_selected_object = s.object;
        m_level = s.level;
        was_discarded = s.was_discarded;
    }

    // Puts the instructions before the current incoming one; they do not
    // meet the current local instruction.
    void prepend(const Instruction* begin, const Instruction* end);
};

struct TransformerImpl::MergeContext {
    MajorSide m_major_side{*this};
    MinorSide m_minor_side{*this};
    ChangesetIndex::RangeIterator m_minor_end;
    Reporter* m_reporter = nullptr;
    uint64_t m_num_merges = 0;
    ChangesetIndex m_index;
    // Instructions the rules have inserted on either side, and how many a
    // merge that ends can need.
    uint64_t m_num_inserted = 0;
    uint64_t m_max_inserted = 0;
    // Whether each side's changesets all come from one client file, as
    // when a client and the server merge one client's changesets with
    // another's.
    bool m_one_origin_each = false;

    void transform_changeset(Changeset&);
    ChangesetIndex::Ranges* ranges_for_major();
    void merge_major_with_minors();
    void count_merge();
    void count_inserted(size_t n);
};

void merge_instructions(TransformerImpl::MajorSide&, TransformerImpl::MinorSide&);

void TransformerImpl::MajorSide::prepend(const Instruction* begin, const Instruction* end)
{
    TESSEL_ASSERT(get() != nullptr);
    m_context.count_inserted(size_t(end - begin));
    size_t n = 0;
    for (const Instruction* p = begin; p != end; ++p, ++n)
        m_position.m_inner->insert(m_position.m_pos + n, *p);
    m_changeset->is_dirty = true;

    MinorSide& minor = m_context.m_minor_side;
    Saved major_saved = save();
    was_discarded = false;
    for (size_t i = 0; i < n; ++i) {
        MinorSide::Saved minor_saved = minor.save();
        if (!minor.was_discarded)
            minor.next_instruction();
        init_with_instruction(m_position);
        m_context.merge_major_with_minors();
        if (!was_discarded)
            next_instruction();
        restore_working_selection();
        minor.restore(minor_saved);
    }
    restore(major_saved);
}

void TransformerImpl::MinorSide::prepend(const Instruction* begin, const Instruction* end)
{
    TESSEL_ASSERT(m_position.m_pos.get() != nullptr);
    TESSEL_ASSERT(m_context.m_minor_end == this->end());
    m_context.count_inserted(size_t(end - begin));
    size_t n = 0;
    for (const Instruction* p = begin; p != end; ++p, ++n)
        m_position.m_pos.m_inner->insert(m_position.m_pos.m_pos + n, *p);
    m_position.m_outer->first->is_dirty = true;
    for (size_t i = 0; i < n; ++i)
        ++m_position;
}

// --- The merge loop ---

// A backstop: a merge that ends inserts at most a few instructions per pair
// that meets. Should some pattern of the rules still feed instructions to
// each other without end, the merge is refused instead of never returning.
void TransformerImpl::MergeContext::count_inserted(size_t n)
{
    m_num_inserted += n;
    if (m_num_inserted > m_max_inserted)
        throw sync::TransformError("Merge does not end: too many instructions inserted");
}

void TransformerImpl::MergeContext::count_merge()
{
    uint64_t before = m_num_merges++;
    if (before >= 999999 && m_reporter) {
        m_reporter->report_merges(m_num_merges);
        m_num_merges = 0;
    }
}

ChangesetIndex::Ranges* TransformerImpl::MergeContext::ranges_for_major()
{
    MajorSide& major = m_major_side;
    const Instruction& instr = *major.get();
    switch (instr.type) {
        case Type::SelectTable:
            return m_index.get_schema_changes_for_class(major.selected_table());
        case Type::AddTable:
        case Type::EraseTable:
        case Type::ClearTable:
        case Type::AddColumn:
        case Type::EraseColumn:
            return &m_index.everything();
        default:
            break;
    }
    ChangesetIndex::Selection sel;
    sel.table = major.selected_table();
    sel.object = major.m_selected_object;
    sel.link_target_table = major.name(major.m_selected_link_target_table);
    ChangesetIndex::GlobalID ids[2];
    size_t num_ids = ChangesetIndex::get_object_ids_in_instruction(*major.m_changeset, instr, ids, 2, sel);
    TESSEL_ASSERT(num_ids >= 1);
    TESSEL_ASSERT(num_ids <= 2);
    ChangesetIndex::Ranges* ranges = m_index.get_modifications_for_object(ids[0]);
    if (num_ids == 2)
        TESSEL_ASSERT(ranges == m_index.get_modifications_for_object(ids[1]));
    return ranges;
}

void TransformerImpl::MergeContext::merge_major_with_minors()
{
    MinorSide& minor = m_minor_side;
    if (minor.m_position != m_minor_end && !minor.m_position.m_pos.get())
        minor.skip_tombstones();
    while (minor.m_position != m_minor_end) {
        minor.init_with_instruction(minor.m_position);
        merge_instructions(m_major_side, minor);
        if (m_major_side.was_discarded)
            break;
        if (!minor.was_discarded)
            minor.next_instruction();
        minor.skip_tombstones();
    }
}

void TransformerImpl::MergeContext::transform_changeset(Changeset& cs)
{
    MajorSide& major = m_major_side;
    major.set_changeset(cs);
    major.skip_tombstones();
    while (major.m_position != cs.end()) {
        major.init_with_instruction(major.m_position);
        ChangesetIndex::Ranges* ranges = ranges_for_major();
        m_minor_side.m_ranges = ranges;
        m_minor_end = m_minor_side.end();
        m_minor_side.clear_selection();
        m_minor_side.m_position = ChangesetIndex::RangeIterator(ranges);
        m_minor_side.follow_position();
        merge_major_with_minors();
        major.restore_working_selection();
        if (!major.was_discarded)
            major.next_instruction();
        major.skip_tombstones();
    }
    ++m_num_merges;
    if (m_reporter) {
        m_reporter->report_merges(m_num_merges);
        m_num_merges = 0;
    }
}

// --- Transformer ---

TransformerImpl::TransformerImpl() = default;
TransformerImpl::~TransformerImpl() noexcept = default;

void TransformerImpl::merge_changesets(file_ident_type, Changeset* their_changesets, size_t their_size,
                                       Changeset** our_changesets, size_t our_size, Reporter* reporter,
                                       util::Logger* logger)
{
    TESSEL_ASSERT(their_size != 0);
    TESSEL_ASSERT(our_size != 0);
    MergeContext context;
    context.m_minor_side.m_index = &context.m_index;
    context.m_reporter = reporter;
    ChangesetIndex& index = context.m_index;

    size_t their_total = 0, our_total = 0;
    for (size_t i = 0; i < their_size; ++i) {
        size_t n = count_instructions(their_changesets[i]);
        their_total += n;
        if (logger)
            logger->trace("Scanning incoming changeset [%1/%2] (%3 instructions)", i + 1, their_size, n);
        index.scan_changeset(their_changesets[i]);
    }
    for (size_t i = 0; i < our_size; ++i) {
        size_t n = count_instructions(*our_changesets[i]);
        our_total += n;
        if (logger)
            logger->trace("Scanning local changeset [%1/%2] (%3 instructions)", i + 1, our_size, n);
        index.scan_changeset(*our_changesets[i]);
    }
    // Three per pair that can meet, and room for small batches.
    context.m_max_inserted = 3 * (uint64_t(their_total) + 1) * (uint64_t(our_total) + 1) + 64;
    context.m_one_origin_each = true;
    for (size_t i = 1; i < their_size; ++i)
        context.m_one_origin_each &= their_changesets[i].origin_file_ident == their_changesets[0].origin_file_ident;
    for (size_t i = 1; i < our_size; ++i)
        context.m_one_origin_each &= our_changesets[i]->origin_file_ident == our_changesets[0]->origin_file_ident;
    for (size_t i = 0; i < their_size; ++i) {
        if (logger)
            logger->trace("Indexing incoming changeset [%1/%2] (%3 instructions)", i + 1, their_size,
                          count_instructions(their_changesets[i]));
        index.add_changeset(their_changesets[i]);
    }
    if (logger)
        logger->debug("Finished changeset indexing (incoming: %1 changeset(s) / %2 instructions, local: %3 "
                      "changeset(s) / %4 instructions, conflict group(s): %5)",
                      their_size, their_total, our_size, our_total, index.get_num_conflict_groups());
    for (size_t i = 0; i < our_size; ++i) {
        if (logger)
            logger->trace("Transforming local changeset [%1/%2] through %3 incoming changeset(s) with %4 conflict "
                          "group(s)",
                          i + 1, our_size, their_size, index.get_num_conflict_groups());
        context.transform_changeset(*our_changesets[i]);
    }
    if (logger)
        logger->debug("Finished transforming %1 local changesets through %2 incoming changesets (%3 vs %4 "
                      "instructions, in %5 conflict groups)",
                      our_size, their_size, our_total, their_total, index.get_num_conflict_groups());
}

Changeset& TransformerImpl::get_reciprocal_transform(TransformHistory& history, file_ident_type local_file_ident,
                                                     version_type version, const sync::HistoryEntry& entry)
{
    auto& slot = m_reciprocal_transform_cache[version];
    if (slot)
        return *slot;
    slot = std::make_unique<Changeset>();
    ChunkedBinaryData data = history.get_reciprocal_transform(version);
    ChunkedBinaryInputStream in(data);
    try {
        sync::parse_changeset(in, *slot);
    }
    catch (const sync::BadChangesetError& e) {
        throw sync::TransformError(e.message());
    }
    slot->version = version;
    slot->last_integrated_remote_version = entry.remote_version;
    slot->origin_timestamp = entry.origin_timestamp;
    slot->origin_file_ident = entry.origin_file_ident != 0 ? entry.origin_file_ident : local_file_ident;
    return *slot;
}

void TransformerImpl::flush_reciprocal_transform_cache(TransformHistory& history)
{
    try {
        for (auto& [version, cs] : m_reciprocal_transform_cache) {
            if (!cs->is_dirty)
                continue;
            util::metered::vector<char> bytes;
            sync::encode_changeset(*cs, bytes);
            history.set_reciprocal_transform(version, bytes.data(), bytes.size());
        }
    }
    catch (...) {
        m_reciprocal_transform_cache.clear();
        throw;
    }
    m_reciprocal_transform_cache.clear();
}

namespace {
void check_received_changeset(const Changeset&);
}

void TransformerImpl::transform_remote_changesets(TransformHistory& history, file_ident_type local_file_ident,
                                                  version_type current_local_version, Changeset* changesets,
                                                  size_t num_changesets, Reporter* reporter, util::Logger* logger)
{
    TESSEL_ASSERT(local_file_ident != 0);
    util::AllocationMetricNameScope scope{g_transform_metric};
    try {
        for (size_t i = 0; i < num_changesets; ++i)
            check_received_changeset(changesets[i]);
        util::metered::vector<Changeset*> ours;
        size_t run_begin = 0;
        while (run_begin < num_changesets) {
            version_type last_local = changesets[run_begin].last_integrated_remote_version;
            size_t run_end = run_begin + 1;
            while (run_end < num_changesets && changesets[run_end].last_integrated_remote_version == last_local)
                ++run_end;
            ours.clear();
            sync::HistoryEntry entry;
            version_type v = last_local;
            while (version_type next = history.find_history_entry(v, current_local_version, entry)) {
                ours.push_back(&get_reciprocal_transform(history, local_file_ident, next, entry));
                v = next;
            }
            if (!ours.empty())
                merge_changesets(local_file_ident, changesets + run_begin, run_end - run_begin, ours.data(),
                                 ours.size(), reporter, logger);
            run_begin = run_end;
        }
    }
    catch (...) {
        m_reciprocal_transform_cache.clear();
        throw;
    }
    flush_reciprocal_transform_cache(history);
}

// --- Received changesets ---

namespace {

// The merge rules and the index take for granted what the parser does not
// check: selections precede the instructions that need them, names are in
// the string table, and list positions leave room to move without wrapping.
void check_received_changeset(const Changeset& cs)
{
    const size_t num_strings = cs.interned_strings().size();
    auto check_string = [&](InternString s) {
        if (s.value >= num_strings)
            throw sync::TransformError("Bad changeset: string index out of range");
    };
    auto check_optional_string = [&](InternString s) {
        if (s != InternString::npos)
            check_string(s);
    };
    // A list's links name their class in the SelectField; a field's link
    // names it itself.
    auto check_payload = [&](const Instruction::Payload& p, bool names_class) {
        if (p.type == type_Link && names_class)
            check_string(p.data.link.target_table);
    };
    bool have_table = false, have_field = false;
    for (auto it = cs.begin(); it != cs.end(); ++it) {
        const Instruction& instr = *it;
        if (uint8_t(instr.type) >= Instruction::num_types)
            throw sync::TransformError("Bad changeset: unknown instruction");
        int level = level_of(instr.type);
        if (level >= 1 && instr.type != Type::SelectTable && !have_table)
            throw sync::TransformError("Bad changeset: instruction before any SelectTable");
        if (level == 2 && instr.type != Type::SelectField && !have_field)
            throw sync::TransformError("Bad changeset: list instruction before any SelectField");
        switch (instr.type) {
            case Type::SelectTable:
                check_string(instr.get_as<Instruction::SelectTable>().table);
                have_table = true;
                have_field = false;
                break;
            case Type::SelectField: {
                const auto& sf = instr.get_as<Instruction::SelectField>();
                check_string(sf.field);
                check_optional_string(sf.link_target_table);
                have_field = true;
                break;
            }
            case Type::AddTable: {
                const auto& at = instr.get_as<Instruction::AddTable>();
                check_string(at.table);
                if (at.has_primary_key)
                    check_string(at.primary_key_field);
                break;
            }
            case Type::EraseTable:
                check_string(instr.get_as<Instruction::EraseTable>().table);
                break;
            case Type::CreateObject:
                check_payload(instr.get_as<Instruction::CreateObject>().payload, true);
                break;
            case Type::Set: {
                const auto& set = instr.get_as<Instruction::Set>();
                check_string(set.field);
                check_payload(set.payload, true);
                break;
            }
            case Type::AddInteger:
                check_string(instr.get_as<Instruction::AddInteger>().field);
                break;
            case Type::InsertSubstring:
                check_string(instr.get_as<Instruction::InsertSubstring>().field);
                break;
            case Type::EraseSubstring: {
                const auto& es = instr.get_as<Instruction::EraseSubstring>();
                check_string(es.field);
                if (uint64_t(es.pos) + es.size > uint64_t(UINT32_MAX))
                    throw sync::TransformError("Bad changeset: substring range out of bounds");
                break;
            }
            case Type::AddColumn: {
                const auto& ac = instr.get_as<Instruction::AddColumn>();
                check_string(ac.field);
                if (ac.type == type_Link || ac.type == type_LinkList)
                    check_string(ac.link_target_table);
                else
                    check_optional_string(ac.link_target_table);
                break;
            }
            case Type::EraseColumn:
                check_string(instr.get_as<Instruction::EraseColumn>().field);
                break;
            case Type::ArraySet: {
                const auto& as = instr.get_as<Instruction::ArraySet>();
                if (as.ndx >= as.prior_size)
                    throw sync::TransformError("Bad changeset: list index out of bounds");
                check_payload(as.payload, false);
                break;
            }
            case Type::ArrayInsert: {
                const auto& ai = instr.get_as<Instruction::ArrayInsert>();
                if (ai.ndx > ai.prior_size || ai.prior_size == UINT32_MAX)
                    throw sync::TransformError("Bad changeset: list index out of bounds");
                check_payload(ai.payload, false);
                break;
            }
            case Type::ArrayErase: {
                const auto& ae = instr.get_as<Instruction::ArrayErase>();
                if (ae.ndx >= ae.prior_size)
                    throw sync::TransformError("Bad changeset: list index out of bounds");
                break;
            }
            default:
                break;
        }
    }
}

} // namespace

// --- Dispatch ---

namespace {

using MajorSide = TransformerImpl::MajorSide;
using MinorSide = TransformerImpl::MinorSide;

bool same_table(const MajorSide& major, const MinorSide& minor) noexcept
{
    return major.selected_table() == minor.selected_table();
}

// The nesting step: an instruction working inside what the outer
// instruction erases or clears disappears with it.
const Instruction& current(const MajorSide& side) noexcept
{
    return *side.get();
}
const Instruction& current(const MinorSide& side) noexcept
{
    return side.get();
}

template <class Outer, class Inner>
void nest(Outer& outer, Inner& inner, bool tables_match)
{
    const Instruction& instr = current(outer);
    bool discard = false;
    switch (instr.type) {
        case Type::EraseTable:
            discard = outer.name(instr.template get_as<Instruction::EraseTable>().table) == inner.selected_table();
            break;
        case Type::EraseObject:
            discard = tables_match && inner.m_level == 2 &&
                      inner.m_selected_object == instr.template get_as<Instruction::EraseObject>().object;
            break;
        case Type::ClearTable:
            discard = tables_match && inner.m_level == 2;
            break;
        case Type::EraseColumn:
            discard = tables_match && inner.m_level == 2 &&
                      inner.name(inner.m_selected_field) ==
                          outer.name(instr.template get_as<Instruction::EraseColumn>().field);
            break;
        default:
            break;
    }
    if (discard)
        inner.discard();
}

const char* type_name(DataType type) noexcept
{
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

std::string type_text(DataType type)
{
    const char* name = type_name(type);
    return name ? std::string(name) : std::to_string(int(type));
}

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
        if (same_table(major, minor) || major.name(major.m_selected_link_target_table) == minor.selected_table())  \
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
    if (major.selected_table() == minor.name(minor.as<Instruction::EraseTable>().table))
        major.discard();
}

TESSEL_MERGE_RULE(SelectField, EraseObject)
{
    if (same_table(major, minor) && major.as<Instruction::SelectField>().object ==
                                        minor.as<Instruction::EraseObject>().object)
        major.discard();
}

TESSEL_MERGE_RULE(SelectField, EraseColumn)
{
    if (same_table(major, minor) && major.name(major.as<Instruction::SelectField>().field) ==
                                        minor.name(minor.as<Instruction::EraseColumn>().field))
        major.discard();
}

TESSEL_MERGE_RULE(AddTable, AddTable)
{
    const auto& ours = major.as<Instruction::AddTable>();
    const auto& theirs = minor.as<Instruction::AddTable>();
    StringData table = major.name(ours.table);
    if (table != minor.name(theirs.table))
        return;
    std::string cls = text(table);
    if (ours.has_primary_key != theirs.has_primary_key)
        throw sync::TransformError("Schema mismatch: '" + cls +
                                   "' has a primary key on one side, but not on the other.");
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
    major.discard();
    minor.discard();
}

TESSEL_MERGE_RULE(AddTable, EraseTable)
{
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
    if (major.name(major.as<Instruction::EraseTable>().table) ==
        minor.name(minor.as<Instruction::EraseTable>().table)) {
        major.discard();
        minor.discard();
    }
}

TESSEL_MERGE_RULE(EraseTable, ClearTable)
{
    if (major.name(major.as<Instruction::EraseTable>().table) == minor.selected_table())
        minor.discard();
}

TESSEL_MERGE_RULE(EraseTable, AddColumn)
{
    const auto& column = minor.as<Instruction::AddColumn>();
    if (column.type != type_Link && column.type != type_LinkList)
        return;
    if (minor.name(column.link_target_table) != major.name(major.as<Instruction::EraseTable>().table))
        return;
    Changeset& ours = *major.m_changeset;
    InternString cls = ours.intern_string(minor.selected_table());
    InternString field = ours.intern_string(minor.name(column.field));
    Instruction prefix[3];
    size_t n = 0;
    prefix[n++] = Instruction::SelectTable{cls};
    Instruction::EraseColumn erase;
    erase.field = field;
    prefix[n++] = erase;
    // Reselect what was selected before, if anything was: an unselected
    // table has no name to encode.
    if (major.m_selected_table != InternString::npos)
        prefix[n++] = Instruction::SelectTable{major.m_selected_table};
    major.prepend(prefix, prefix + n);
    minor.discard();
}

// --- Objects ---

namespace {

template <class A, class B>
bool same_object(const MajorSide& major, const A& ours, const MinorSide& minor, const B& theirs)
{
    return same_table(major, minor) && ours.object == theirs.object;
}

template <class A, class B>
bool same_field(const MajorSide& major, const A& ours, const MinorSide& minor, const B& theirs)
{
    return same_object(major, ours, minor, theirs) && major.name(ours.field) == minor.name(theirs.field);
}

// Positions and sizes are unsigned 32-bit; a sum that does not fit cannot
// be expressed, so it ends the merge instead of wrapping.
uint32_t checked_add(uint32_t a, uint32_t b)
{
    if (a > UINT32_MAX - b)
        throw sync::TransformError("Position out of range");
    return a + b;
}

// A link to `target` in class `target_table` (named by `side`) becomes an
// implicit null.
template <class Side>
bool nullify_link_to(Side& side, Instruction::Payload& payload, StringData table, const ObjectID& target)
{
    if (payload.type != type_Link || side.name(payload.data.link.target_table) != table ||
        !(payload.data.link.target == target))
        return false;
    payload = Instruction::Payload();
    payload.type = Instruction::Payload::type_ImplicitNullify;
    side.m_changeset->is_dirty = true;
    return true;
}

} // namespace

TESSEL_MERGE_RULE(CreateObject, CreateObject)
{
    if (same_object(major, major.as<Instruction::CreateObject>(), minor, minor.as<Instruction::CreateObject>())) {
        major.discard();
        minor.discard();
    }
}

TESSEL_MERGE_RULE(CreateObject, EraseObject)
{
    if (same_object(major, major.as<Instruction::CreateObject>(), minor, minor.as<Instruction::EraseObject>()))
        major.discard();
}

TESSEL_MERGE_RULE(EraseObject, SelectField)
{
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
    if (same_object(major, major.as<Instruction::EraseObject>(), minor, minor.as<Instruction::EraseObject>())) {
        major.discard();
        minor.discard();
    }
}

TESSEL_MERGE_RULE(EraseObject, Set)
{
    const ObjectID erased = major.as<Instruction::EraseObject>().object;
    auto& set = minor.as<Instruction::Set>();
    if (same_table(major, minor) && set.object == erased) {
        minor.discard();
        return;
    }
    nullify_link_to(minor, set.payload, major.selected_table(), erased);
}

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

Instruction& instr_of(MajorSide& side) noexcept
{
    return *side.get();
}
Instruction& instr_of(MinorSide& side) noexcept
{
    return side.get();
}

// A list entry on one side that links to the object the other side erases:
// the entry goes on both sides, and the erasing changeset says so itself.
template <class Entry, class EraseSide, class EntrySide>
void erase_link_list_entry(EraseSide& es, EntrySide& ls)
{
    constexpr bool is_set = std::is_same_v<Entry, Instruction::ArraySet>;
    const ObjectID erased = instr_of(es).template get_as<Instruction::EraseObject>().object;
    const Entry& entry = instr_of(ls).template get_as<Entry>();
    if (ls.name(ls.m_selected_link_target_table) != es.selected_table() ||
        !(entry.payload.data.link.target == erased))
        return;
    if (is_set && entry.prior_size == 0)
        throw sync::TransformError("Assertion failed: nullify_instr.prior_size != 0");
    uint32_t prior_size = is_set ? entry.prior_size : checked_add(entry.prior_size, 1);
    uint32_t ndx = entry.ndx;

    Changeset& target = *es.m_changeset;
    Instruction prefix[4];
    prefix[0] = Instruction::SelectTable{target.intern_string(ls.selected_table())};
    Instruction::SelectField field;
    field.object = ls.m_selected_object;
    field.field = target.intern_string(ls.name(ls.m_selected_field));
    field.link_target_table = es.m_selected_table;
    prefix[1] = field;
    Instruction::ArrayErase erase;
    erase.ndx = ndx;
    erase.prior_size = prior_size;
    erase.implicit_nullify = true;
    prefix[2] = erase;
    prefix[3] = Instruction::SelectTable{es.m_selected_table};
    es.prepend(prefix, prefix + 4);

    if (is_set) {
        instr_of(ls) = erase;
        ls.m_changeset->is_dirty = true;
    }
    else {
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
    if (same_table(major, minor) && set.object == erased) {
        major.discard();
        return;
    }
    nullify_link_to(major, set.payload, minor.selected_table(), erased);
}

TESSEL_MERGE_RULE(Set, Set)
{
    const auto& ours = major.as<Instruction::Set>();
    const auto& theirs = minor.as<Instruction::Set>();
    if (!same_field(major, ours, minor, theirs))
        return;
    if (ours.is_default != theirs.is_default) {
        if (ours.is_default)
            major.discard();
        else
            minor.discard();
        return;
    }
    if (minor.is_later_than(major))
        major.discard();
    else
        minor.discard();
}

namespace {

// One Set and one AddInteger of the same field, whichever side holds which.
template <class SetSide, class AddSide>
void merge_set_and_add(SetSide& set_side, Instruction::Set& set, AddSide& add_side,
                       const Instruction::AddInteger& add)
{
    if (set.payload.is_null()) {
        add_side.discard();
        return;
    }
    if (set.payload.type != type_Int)
        throw sync::TransformError("Assertion failed: right().payload.type == type_Int");
    if (!add_side.is_later_than(set_side)) {
        add_side.discard();
        return;
    }
    // Two's complement wrap, as the applier's addition does.
    set.payload.data.integer = int64_t(uint64_t(set.payload.data.integer) + uint64_t(add.value));
    set_side.m_changeset->is_dirty = true;
}

} // namespace

TESSEL_MERGE_RULE(Set, AddInteger)
{
    auto& set = major.as<Instruction::Set>();
    const auto& add = minor.as<Instruction::AddInteger>();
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
    if (!same_field(major, ours, minor, theirs))
        return;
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
    const uint32_t erase_end = checked_add(erase.pos, erase.size);
    if (erase.pos >= insert.pos) {
        erase.pos = checked_add(erase.pos, insert.value.size);
        erase_side.m_changeset->is_dirty = true;
    }
    else if (erase_end <= insert.pos) {
        insert.pos -= erase.size;
        insert_side.m_changeset->is_dirty = true;
    }
    else {
        // The inserted text lies inside the erased range and goes with it.
        erase.size = checked_add(erase.size, insert.value.size);
        erase_side.m_changeset->is_dirty = true;
        insert_side.discard();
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
    if (l.size == 0)
        throw sync::TransformError("Assertion failed: left().size > 0");
    if (r.size == 0)
        throw sync::TransformError("Assertion failed: right().size > 0");
    if (!same_field(major, l, minor, r))
        return;
    const uint32_t l_end = checked_add(l.pos, l.size);
    const uint32_t r_end = checked_add(r.pos, r.size);
    major.m_changeset->is_dirty = true;
    minor.m_changeset->is_dirty = true;
    if (l.pos >= r_end) {
        l.pos -= r.size;
    }
    else if (r.pos >= l_end) {
        r.pos -= l.size;
    }
    else if (r.pos < l.pos) {
        if (r_end < l_end) {
            uint32_t overlap = r_end - l.pos;
            l.pos = r.pos;
            l.size -= overlap;
            r.size -= overlap;
        }
        else {
            r.size -= l.size;
            major.discard();
        }
    }
    else if (l.pos < r.pos) {
        if (r_end <= l_end) {
            l.size -= r.size;
            minor.discard();
        }
        else {
            uint32_t overlap = l_end - r.pos;
            l.size -= overlap;
            r.pos = l.pos;
            r.size -= overlap;
        }
    }
    else if (r_end < l_end) {
        l.size -= r.size;
        minor.discard();
    }
    else if (r_end == l_end) {
        major.discard();
        minor.discard();
    }
    else {
        r.size -= l.size;
        major.discard();
    }
}

// --- Table clearing and columns ---

TESSEL_MERGE_RULE(ClearTable, EraseTable)
{
    if (major.selected_table() == minor.name(minor.as<Instruction::EraseTable>().table))
        major.discard();
}

TESSEL_MERGE_RULE(ClearTable, Set)
{
    const auto& payload = minor.as<Instruction::Set>().payload;
    if (same_table(major, minor) ||
        (payload.type == type_Link && minor.name(payload.data.link.target_table) == major.selected_table()))
        minor.discard();
}

TESSEL_MERGE_RULE(ClearTable, ClearTable)
{
    if (same_table(major, minor)) {
        major.discard();
        minor.discard();
    }
}

#define TESSEL_CLEARED_LIST(Kind)                                                                                  \
    TESSEL_MERGE_RULE(ClearTable, Kind)                                                                            \
    {                                                                                                              \
        if (same_table(major, minor) || minor.name(minor.m_selected_link_target_table) == major.selected_table())  \
            minor.discard();                                                                                       \
    }
TESSEL_CLEARED_LIST(ArraySet)
TESSEL_CLEARED_LIST(ArrayInsert)
TESSEL_CLEARED_LIST(ArrayMove)
TESSEL_CLEARED_LIST(ArraySwap)
TESSEL_CLEARED_LIST(ArrayErase)
TESSEL_CLEARED_LIST(ArrayClear)
#undef TESSEL_CLEARED_LIST

TESSEL_MERGE_RULE(AddColumn, EraseTable)
{
    const auto& column = major.as<Instruction::AddColumn>();
    if (column.type != type_Link && column.type != type_LinkList)
        return;
    if (major.name(column.link_target_table) != minor.name(minor.as<Instruction::EraseTable>().table))
        return;
    Changeset& theirs = *minor.m_changeset;
    Instruction prefix[3];
    size_t n = 0;
    prefix[n++] = Instruction::SelectTable{theirs.intern_string(major.selected_table())};
    Instruction::EraseColumn erase;
    erase.field = theirs.intern_string(major.name(column.field));
    prefix[n++] = erase;
    // Reselect what the incoming side had selected, if anything: an
    // unselected table has no name to encode.
    if (minor.m_selected_table != InternString::npos)
        prefix[n++] = Instruction::SelectTable{minor.m_selected_table};
    minor.prepend(prefix, prefix + n);
    major.discard();
}

namespace {

std::string column_type_text(DataType type)
{
    return type_text(type);
}

} // namespace

TESSEL_MERGE_RULE(AddColumn, AddColumn)
{
    const auto& l = major.as<Instruction::AddColumn>();
    const auto& r = minor.as<Instruction::AddColumn>();
    if (!same_table(major, minor) || major.name(l.field) != minor.name(r.field))
        return;
    const std::string field = text(major.name(l.field));
    const std::string cls = text(major.selected_table());
    if (l.type != r.type)
        throw sync::TransformError("Schema mismatch: Property '" + field + "' in class '" + cls + "' is of type " +
                                   column_type_text(l.type) + " on one side and type " + column_type_text(r.type) +
                                   " on the other.");
    if (l.nullable != r.nullable)
        throw sync::TransformError("Schema mismatch: Property '" + field + "' in class '" + cls +
                                   "' is nullable on one side and not on the other.");
    if ((l.type == type_Link || l.type == type_LinkList) &&
        major.name(l.link_target_table) != minor.name(r.link_target_table))
        throw sync::TransformError("Schema mismatch: Link property '" + field + "' in class '" + cls +
                                   "' points to class '" + text(major.name(l.link_target_table)) +
                                   "' on one side and to '" + text(minor.name(r.link_target_table)) +
                                   "' on the other.");
    if (l.container_type != r.container_type)
        throw sync::TransformError("Schema mismatch: Property '" + field + "' in class '" + cls +
                                   "' is an array on one side and not on the other.");
    major.discard();
    minor.discard();
}

TESSEL_MERGE_RULE(AddColumn, EraseColumn)
{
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
TESSEL_ERASED_COLUMN_TAKES(SelectField)
TESSEL_ERASED_COLUMN_TAKES(Set)
TESSEL_ERASED_COLUMN_TAKES(AddInteger)
TESSEL_ERASED_COLUMN_TAKES(InsertSubstring)
TESSEL_ERASED_COLUMN_TAKES(EraseSubstring)
TESSEL_ERASED_COLUMN_TAKES(AddColumn)
#undef TESSEL_ERASED_COLUMN_TAKES

TESSEL_MERGE_RULE(EraseColumn, EraseColumn)
{
    if (same_table(major, minor) &&
        major.name(major.as<Instruction::EraseColumn>().field) == minor.name(minor.as<Instruction::EraseColumn>().field)) {
        major.discard();
        minor.discard();
    }
}

// --- Lists ---

namespace {

bool same_list(const MajorSide& major, const MinorSide& minor)
{
    return major.m_selected_object == minor.m_selected_object && same_table(major, minor) &&
           major.name(major.m_selected_field) == minor.name(minor.m_selected_field);
}

// List positions never wrap: a step past either end cannot be expressed.
void inc(uint32_t& v)
{
    if (v == UINT32_MAX)
        throw sync::TransformError("Position out of range");
    ++v;
}
void dec(uint32_t& v)
{
    if (v == 0)
        throw sync::TransformError("Position out of range");
    --v;
}

template <class A, class B>
void check_prior_sizes(const A& a, const B& b)
{
    if (a.prior_size != b.prior_size)
        throw sync::TransformError("Assertion failed: left().prior_size == right().prior_size");
}

template <class Side>
void dirty(Side& side) noexcept
{
    side.m_changeset->is_dirty = true;
}

// Each pair of list kinds is one rule, written for (x, y) whichever side
// holds which; `x_major` settles the ties that favour the major side.
struct ListRule {
    MajorSide& major;
    MinorSide& minor;

    // x wins a tie when it is on the major side.
    template <class XS, class YS>
    static bool x_later(const XS& xs, const YS& ys, bool x_major)
    {
        return x_major ? !ys.is_later_than(xs) : xs.is_later_than(ys);
    }

    template <class XS, class YS>
    static void set_set(XS& xs, YS& ys, bool x_major)
    {
        auto& x = instr_of(xs).template get_as<Instruction::ArraySet>();
        auto& y = instr_of(ys).template get_as<Instruction::ArraySet>();
        check_prior_sizes(x, y);
        if (x.ndx != y.ndx)
            return;
        if (x_later(xs, ys, x_major))
            ys.discard();
        else
            xs.discard();
    }

    template <class XS, class YS>
    static void set_insert(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        auto& ins = instr_of(ys).template get_as<Instruction::ArrayInsert>();
        check_prior_sizes(set, ins);
        uint32_t prior = set.prior_size, ndx = set.ndx;
        inc(prior);
        if (ndx >= ins.ndx)
            inc(ndx);
        set.prior_size = prior;
        set.ndx = ndx;
        dirty(xs);
    }

    template <class XS, class YS>
    static void set_move(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        const auto& move = instr_of(ys).template get_as<Instruction::ArrayMove>();
        uint32_t ndx = set.ndx;
        if (ndx == move.ndx_1) {
            ndx = move.ndx_2;
        }
        else {
            if (move.ndx_1 < ndx)
                dec(ndx);
            if (ndx >= move.ndx_2)
                inc(ndx);
        }
        if (ndx != set.ndx) {
            set.ndx = ndx;
            dirty(xs);
        }
    }

    template <class XS, class YS>
    static void set_swap(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        const auto& swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (set.ndx == swap.ndx_1) {
            set.ndx = swap.ndx_2;
            dirty(xs);
        }
        else if (set.ndx == swap.ndx_2) {
            set.ndx = swap.ndx_1;
            dirty(xs);
        }
    }

    template <class XS, class YS>
    static void set_erase(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        const auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        check_prior_sizes(set, erase);
        uint32_t prior = set.prior_size;
        dec(prior);
        if (set.ndx == erase.ndx) {
            xs.discard();
            return;
        }
        set.prior_size = prior;
        if (erase.ndx < set.ndx)
            --set.ndx;
        dirty(xs);
    }

    template <class XS, class YS>
    static void insert_insert(XS& xs, YS& ys, bool x_major)
    {
        auto& x = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& y = instr_of(ys).template get_as<Instruction::ArrayInsert>();
        check_prior_sizes(x, y);
        uint32_t xp = x.prior_size, yp = y.prior_size, xn = x.ndx, yn = y.ndx;
        inc(xp);
        inc(yp);
        if (xn < yn)
            inc(yn);
        else if (yn < xn)
            inc(xn);
        else if (x_later(xs, ys, x_major))
            inc(xn);
        else
            inc(yn);
        x.prior_size = xp;
        y.prior_size = yp;
        x.ndx = xn;
        y.ndx = yn;
        dirty(xs);
        dirty(ys);
    }

    template <class XS, class YS>
    static void insert_move(XS& xs, YS& ys)
    {
        auto& ins = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& move = instr_of(ys).template get_as<Instruction::ArrayMove>();
        uint32_t n = ins.ndx, m1 = move.ndx_1, m2 = move.ndx_2;
        if (m1 < n)
            dec(n);
        else
            inc(m1);
        if (n < m2)
            inc(m2);
        else if (n > m2)
            inc(n);
        else if (!xs.is_later_than(ys))
            inc(n);
        else
            inc(m2);
        ins.ndx = n;
        move.ndx_1 = m1;
        move.ndx_2 = m2;
        dirty(xs);
        dirty(ys);
    }

    template <class XS, class YS>
    static void insert_swap(XS& xs, YS& ys)
    {
        const auto& ins = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (swap.ndx_1 >= swap.ndx_2)
            throw sync::TransformError("Assertion failed: left().ndx_1 < left().ndx_2");
        if (swap.ndx_2 < ins.ndx)
            return;
        uint32_t i = swap.ndx_1, j = swap.ndx_2;
        if (i >= ins.ndx)
            inc(i);
        inc(j);
        swap.ndx_1 = i;
        swap.ndx_2 = j;
        dirty(ys);
    }

    template <class XS, class YS>
    static void insert_erase(XS& xs, YS& ys)
    {
        auto& ins = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        check_prior_sizes(ins, erase);
        uint32_t ep = erase.prior_size, ip = ins.prior_size, in = ins.ndx, en = erase.ndx;
        inc(ep);
        dec(ip);
        if (en < in)
            dec(in);
        else
            inc(en);
        erase.prior_size = ep;
        ins.prior_size = ip;
        ins.ndx = in;
        erase.ndx = en;
        dirty(xs);
        dirty(ys);
    }

    template <class XS, class YS>
    static void move_move(XS& a_side, YS& b_side)
    {
        // Always called with a on the major side.
        auto& a = instr_of(a_side).template get_as<Instruction::ArrayMove>();
        auto& b = instr_of(b_side).template get_as<Instruction::ArrayMove>();
        uint32_t a1 = a.ndx_1, a2 = a.ndx_2, b1 = b.ndx_1, b2 = b.ndx_2;
        const bool a_wins = !b_side.is_later_than(a_side);
        if (a1 == b1) {
            if (a_wins) {
                a.ndx_1 = b2;
                dirty(a_side);
                bool a_void = a.ndx_1 == a.ndx_2;
                if (a_void)
                    a_side.discard();
                b_side.discard();
            }
            else {
                b.ndx_1 = a2;
                dirty(b_side);
                a_side.discard();
                if (b.ndx_1 == b.ndx_2)
                    b_side.discard();
            }
            return;
        }
        if (a1 < b1)
            dec(b1);
        else
            dec(a1);
        if (b1 < a2)
            dec(a2);
        else
            inc(b1);
        if (a1 < b2)
            dec(b2);
        else
            inc(a1);
        if (a2 < b2)
            inc(b2);
        else if (a2 > b2)
            inc(a2);
        else if (a_wins)
            inc(a2);
        else
            inc(b2);
        a.ndx_1 = a1;
        a.ndx_2 = a2;
        b.ndx_1 = b1;
        b.ndx_2 = b2;
        dirty(a_side);
        dirty(b_side);
        if (a1 == a2)
            a_side.discard();
        if (b1 == b2)
            b_side.discard();
    }

    template <class XS, class YS>
    static void move_swap(XS& xs, YS& ys)
    {
        const auto& move = instr_of(xs).template get_as<Instruction::ArrayMove>();
        auto& swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (move.ndx_1 == move.ndx_2)
            throw sync::TransformError("Assertion failed: right().ndx_1 != right().ndx_2");
        if (swap.ndx_1 >= swap.ndx_2)
            throw sync::TransformError("Assertion failed: left().ndx_1 < left().ndx_2");
        if (move.ndx_1 == swap.ndx_1 || move.ndx_1 == swap.ndx_2) {
            // Undo the swap before the move on the swap's replica; drop it
            // on the move's.
            Instruction::ArraySwap copy;
            copy.ndx_1 = swap.ndx_1;
            copy.ndx_2 = swap.ndx_2;
            Instruction undo = copy;
            xs.prepend(&undo, &undo + 1);
            ys.discard();
            return;
        }
        uint32_t i = swap.ndx_1, j = swap.ndx_2;
        if (move.ndx_1 < j) {
            dec(j);
            if (move.ndx_1 < i)
                dec(i);
        }
        if (j >= move.ndx_2) {
            if (i >= move.ndx_2)
                inc(i);
            inc(j);
        }
        if (i != swap.ndx_1 || j != swap.ndx_2) {
            swap.ndx_1 = i;
            swap.ndx_2 = j;
            dirty(ys);
        }
    }

    template <class XS, class YS>
    static void move_erase(XS& xs, YS& ys)
    {
        auto& move = instr_of(xs).template get_as<Instruction::ArrayMove>();
        auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        if (erase.ndx == move.ndx_1) {
            erase.ndx = move.ndx_2;
            dirty(ys);
            xs.discard();
            return;
        }
        uint32_t m1 = move.ndx_1, m2 = move.ndx_2, e = erase.ndx;
        if (m1 < e)
            dec(e);
        else
            dec(m1);
        if (e < m2)
            dec(m2);
        else
            inc(e);
        move.ndx_1 = m1;
        move.ndx_2 = m2;
        erase.ndx = e;
        dirty(xs);
        dirty(ys);
        if (m1 == m2)
            xs.discard();
    }

    template <class XS, class YS>
    static void swap_swap(XS& a_side, YS& b_side)
    {
        // Always called with a on the major side; the later swap stays, the
        // minor one on a tie.
        auto& a = instr_of(a_side).template get_as<Instruction::ArraySwap>();
        auto& b = instr_of(b_side).template get_as<Instruction::ArraySwap>();
        const bool a_stays = a_side.is_later_than(b_side);
        auto rewrite = [](Instruction::ArraySwap& other, const Instruction::ArraySwap& stays, auto& side) {
            auto through = [&](uint32_t n) {
                return n == stays.ndx_1 ? stays.ndx_2 : n == stays.ndx_2 ? stays.ndx_1 : n;
            };
            uint32_t n1 = through(other.ndx_1), n2 = through(other.ndx_2);
            if (n2 < n1)
                std::swap(n1, n2);
            if (n1 == n2) {
                side.discard();
                return;
            }
            if (n1 != other.ndx_1 || n2 != other.ndx_2) {
                other.ndx_1 = n1;
                other.ndx_2 = n2;
                dirty(side);
            }
        };
        if (a_stays)
            rewrite(b, a, b_side);
        else
            rewrite(a, b, a_side);
    }

    template <class XS, class YS>
    static void swap_erase(XS& xs, YS& ys)
    {
        auto& swap = instr_of(xs).template get_as<Instruction::ArraySwap>();
        auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        const uint32_t i = swap.ndx_1, j = swap.ndx_2, e = erase.ndx;
        if (i >= j)
            throw sync::TransformError("Assertion failed: right().ndx_1 < right().ndx_2");
        if (e < i) {
            swap.ndx_1 = i - 1;
            swap.ndx_2 = j - 1;
            dirty(xs);
        }
        else if (i < e && e < j) {
            swap.ndx_2 = j - 1;
            dirty(xs);
        }
        else if (e > j) {
        }
        else {
            Instruction::ArrayMove move;
            if (e == i) {
                erase.ndx = j;
                move.ndx_1 = j - 1;
                move.ndx_2 = i;
            }
            else {
                erase.ndx = i;
                move.ndx_1 = i;
                move.ndx_2 = j - 1;
            }
            dirty(ys);
            if (j - 1 == i) {
                xs.discard();
            }
            else {
                instr_of(xs) = move;
                dirty(xs);
            }
        }
    }

    template <class XS, class YS>
    static void erase_erase(XS& a_side, YS& b_side)
    {
        auto& a = instr_of(a_side).template get_as<Instruction::ArrayErase>();
        auto& b = instr_of(b_side).template get_as<Instruction::ArrayErase>();
        check_prior_sizes(a, b);
        if (a.ndx == b.ndx) {
            a_side.discard();
            b_side.discard();
            return;
        }
        uint32_t ap = a.prior_size, bp = b.prior_size;
        dec(ap);
        dec(bp);
        a.prior_size = ap;
        b.prior_size = bp;
        if (a.ndx < b.ndx)
            --b.ndx;
        else
            --a.ndx;
        dirty(a_side);
        dirty(b_side);
    }
};

// Whether the undo of the current incoming swap that the move-against-swap
// rule would put on the local side is sure to be put back before the local
// move meets the same again: in the swap's changeset, the list's next
// instruction is a move of one of the two swapped elements, or copies of
// the swap come first, which the undo meets unchanged under the rule of two
// swaps. Other swaps in between rewrite the undo or the move, and the rules
// end by themselves or not depending on them; they are left to the rules.
bool incoming_moves_swapped_element_next(MinorSide& minor)
{
    const auto& swap = minor.as<Instruction::ArraySwap>();
    ChangesetIndex::RangeIterator it = minor.m_position;
    const Changeset* changeset = it.m_outer->first;
    for (;;) {
        do
            ++it;
        while (it.m_outer != minor.m_ranges->end() && !it.m_pos.get());
        if (it.m_outer == minor.m_ranges->end() || it.m_outer->first != changeset)
            return false;
        const Instruction& next = *it.m_pos;
        if (next.type == Type::ArrayMove) {
            const auto& move = next.get_as<Instruction::ArrayMove>();
            return move.ndx_1 != move.ndx_2 && (move.ndx_1 == swap.ndx_1 || move.ndx_1 == swap.ndx_2);
        }
        if (next.type != Type::ArraySwap)
            return false;
        const auto& other = next.get_as<Instruction::ArraySwap>();
        if (other.ndx_1 != swap.ndx_1 || other.ndx_2 != swap.ndx_2)
            return false;
    }
}

Instruction make_move(uint32_t from, uint32_t to)
{
    Instruction::ArrayMove move;
    move.ndx_1 = from;
    move.ndx_2 = to;
    return move;
}

// A local move A of element a meets an incoming swap W of a and c that the
// incoming side follows at once, past nothing but copies of W, with a move B
// of a or c.
//
// The move-against-swap rule alone never ends here: A puts an undo of W
// before itself, B beats that undo and puts a redo of W before itself, A
// meets the redo, and so on; every round leaves the two sides as they
// started. An incoming swap followed by a move of its element is also what
// a local swap becomes after meeting an incoming move of its element, so
// the pattern arises from either side, and the rounds may be entered at A
// or at B: what is decided must not depend on where. Both sides reorder the
// same two elements, so, as for two moves of one element, the later side's
// arrangement of them wins, the local side on equal origins (the tie of
// two moves):
// - The local side later: W goes, and A becomes two moves, one that puts c
//   back where it was and A itself, from where W left a. Neither is a swap,
//   so nothing bounces back; B then meets them under the rule of two moves
//   and loses whichever element it moves.
// - The incoming side later: A goes, and the incoming side first undoes A
//   by a move, so that W and B apply to the list they were made for.
// No instruction made here is a swap and each use takes away A or W, so
// the rounds end; which side wins depends only on the two origins, so the
// replicas converge whichever round decides it. The pattern is taken only
// where the rounds are sure to repeat, so every merge that ends without
// this rule keeps its result, and a server and a client that merge the same
// changesets the other way round decide alike. It is taken only between
// two clients' changesets: where one side holds several clients' (a
// server's history, or what it sends a client), which of them meets the
// other side's move first differs between the two ways round, and the
// rounds are left to the bound on inserted instructions, which refuses the
// merge. Returns false, changing nothing, when the pattern does not hold.
bool move_against_swap_then_move(MajorSide& major, MinorSide& minor)
{
    if (!major.m_context.m_one_origin_each)
        return false;
    const auto a = major.as<Instruction::ArrayMove>();
    const auto w = minor.as<Instruction::ArraySwap>();
    if (a.ndx_1 == a.ndx_2 || w.ndx_1 >= w.ndx_2)
        return false; // the ordinary rule reports these
    if (a.ndx_1 != w.ndx_1 && a.ndx_1 != w.ndx_2)
        return false;
    if (!incoming_moves_swapped_element_next(minor))
        return false;

    if (minor.is_later_than(major)) {
        Instruction undo = make_move(a.ndx_2, a.ndx_1);
        minor.prepend(&undo, &undo + 1);
        major.discard();
        return true;
    }
    // After W, c stands where a was. Put it back next to a, on the side
    // that leaves A's move from a's new place non-empty; the list without a
    // is then as A knew it, so A keeps its destination.
    const uint32_t i = w.ndx_1, j = w.ndx_2;
    uint32_t c_to, a_from;
    if (a.ndx_1 == i) {
        c_to = a.ndx_2 == j - 1 ? j - 1 : j;
        a_from = a.ndx_2 == j - 1 ? j : j - 1;
    }
    else {
        c_to = a.ndx_2 == i + 1 ? i + 1 : i;
        a_from = a.ndx_2 == i + 1 ? i : i + 1;
    }
    Instruction put_back = make_move(a.ndx_1, c_to);
    major.prepend(&put_back, &put_back + 1);
    major.as<Instruction::ArrayMove>().ndx_1 = a_from;
    dirty(major);
    minor.discard();
    return true;
}

} // namespace

#define TESSEL_LIST_RULE(Major, Minor, call)                                                                       \
    TESSEL_MERGE_RULE(Major, Minor)                                                                                \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            ListRule::call;                                                                                        \
    }
TESSEL_LIST_RULE(ArraySet, ArraySet, set_set(major, minor, true))
TESSEL_LIST_RULE(ArraySet, ArrayInsert, set_insert(major, minor))
TESSEL_LIST_RULE(ArrayInsert, ArraySet, set_insert(minor, major))
TESSEL_LIST_RULE(ArraySet, ArrayMove, set_move(major, minor))
TESSEL_LIST_RULE(ArrayMove, ArraySet, set_move(minor, major))
TESSEL_LIST_RULE(ArraySet, ArraySwap, set_swap(major, minor))
TESSEL_LIST_RULE(ArraySwap, ArraySet, set_swap(minor, major))
TESSEL_LIST_RULE(ArraySet, ArrayErase, set_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArraySet, set_erase(minor, major))
TESSEL_LIST_RULE(ArrayInsert, ArrayInsert, insert_insert(major, minor, true))
TESSEL_LIST_RULE(ArrayInsert, ArrayMove, insert_move(major, minor))
TESSEL_LIST_RULE(ArrayMove, ArrayInsert, insert_move(minor, major))
TESSEL_LIST_RULE(ArrayInsert, ArraySwap, insert_swap(major, minor))
TESSEL_LIST_RULE(ArraySwap, ArrayInsert, insert_swap(minor, major))
TESSEL_LIST_RULE(ArrayInsert, ArrayErase, insert_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArrayInsert, insert_erase(minor, major))
TESSEL_LIST_RULE(ArrayMove, ArrayMove, move_move(major, minor))
TESSEL_MERGE_RULE(ArrayMove, ArraySwap)
{
    if (!same_list(major, minor))
        return;
    if (!move_against_swap_then_move(major, minor))
        ListRule::move_swap(major, minor);
}
TESSEL_LIST_RULE(ArraySwap, ArrayMove, move_swap(minor, major))
TESSEL_LIST_RULE(ArrayMove, ArrayErase, move_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArrayMove, move_erase(minor, major))
TESSEL_LIST_RULE(ArraySwap, ArraySwap, swap_swap(major, minor))
TESSEL_LIST_RULE(ArraySwap, ArrayErase, swap_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArraySwap, swap_erase(minor, major))
TESSEL_LIST_RULE(ArrayErase, ArrayErase, erase_erase(major, minor))
#undef TESSEL_LIST_RULE

// Whatever a list instruction does to a list the other side clears goes.
#define TESSEL_LIST_CLEARED(Major)                                                                                 \
    TESSEL_MERGE_RULE(Major, ArrayClear)                                                                           \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            major.discard();                                                                                       \
    }                                                                                                              \
    TESSEL_MERGE_RULE(ArrayClear, Major)                                                                           \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            minor.discard();                                                                                       \
    }
TESSEL_LIST_CLEARED(ArraySet)
TESSEL_LIST_CLEARED(ArrayInsert)
TESSEL_LIST_CLEARED(ArrayMove)
TESSEL_LIST_CLEARED(ArraySwap)
TESSEL_LIST_CLEARED(ArrayErase)
#undef TESSEL_LIST_CLEARED

#undef TESSEL_MERGE_RULE

void merge_instructions(MajorSide& major, MinorSide& minor)
{
    major.m_context.count_merge();
    if (minor.m_level < major.m_level) {
        nest(minor, major, same_table(major, minor));
        if (major.was_discarded)
            return;
    }
    else if (major.m_level < minor.m_level) {
        nest(major, minor, same_table(major, minor));
        if (minor.was_discarded)
            return;
    }
    major.get()->visit([&](auto& ours) {
        using Ours = std::decay_t<decltype(ours)>;
        minor.get().visit([&](auto& theirs) {
            using Theirs = std::decay_t<decltype(theirs)>;
            merge_instructions<Ours, Theirs>(major, minor);
        });
    });
}

} // namespace tessel::_impl

namespace tessel::sync {

std::unique_ptr<Transformer> make_transformer()
{
    return std::make_unique<_impl::TransformerImpl>();
}

void parse_remote_changeset(const Transformer::RemoteChangeset& remote, Changeset& out)
{
    TESSEL_ASSERT(remote.origin_file_ident != 0);
    TESSEL_ASSERT(remote.remote_version != 0);
    ChunkedBinaryInputStream in(remote.data);
    try {
        parse_changeset(in, out);
    }
    catch (const BadChangesetError& e) {
        throw TransformError(e.message());
    }
    out.version = remote.remote_version;
    out.last_integrated_remote_version = remote.last_integrated_local_version;
    out.origin_timestamp = remote.origin_timestamp;
    out.origin_file_ident = remote.origin_file_ident;
}

} // namespace tessel::sync
