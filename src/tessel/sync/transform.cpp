#include <tessel/sync/transform.hpp>

#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/transform_sides.hpp>
#include <tessel/util/allocation_metrics.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/logger.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace tessel::_impl {

using sync::Changeset;
using sync::Instruction;
using Type = Instruction::Type;

namespace {

const util::AllocationMetric g_transform_metric{"transform"};

size_t count_instructions(const Changeset& cs) noexcept
{
    return cs.size();
}

constexpr size_t max_name_numbers = 100000;

} // namespace

// --- Counting pairs as the walk meets them ---

// The pairs of instructions that the walk meeting every pair would count,
// when runs are merged apart from the walk: the merged runs meet nothing in
// the walk, and the walk's own index leaves them out and keeps groups that
// links would join apart. Every group of the index the full walk would use
// keeps, per slot of its ranges in their order, the instructions the slot
// holds; a walk of this merge visits a subsequence of those slots, and what
// the full walk would have met between two visits is the sum over the slots
// between them, which a Fenwick tree gives in log time. What the full walk
// met but this one does not (merged runs, selections, instructions of
// objects a link joins) is never changed by a rule; only the runs' own pairs
// erase some of the runs, and those count as gone from the local
// instruction that erased them on. Built only when a reporter asks for the
// count, as it indexes the batch a second time. One merge owns one, on its
// thread.
class PairCount {
public:
    using Slot = Changeset::InstructionContainer;
    using Ranges = ChangesetIndex::Ranges;

    struct Group {
        std::vector<int64_t> tree; // Fenwick tree, from 1, of the slots' instructions
        std::unordered_map<const Slot*, uint32_t> ordinal;
        MergeWork* work = nullptr;

        size_t size() const noexcept
        {
            return tree.size() - 1;
        }
        void add(size_t k, int64_t v) noexcept
        {
            for (size_t x = k + 1; x < tree.size(); x += x & (~x + 1)) {
                ++work->nodes;
                tree[x] += v;
            }
        }
        // Instructions in the slots before slot k.
        int64_t prefix(size_t k) const noexcept
        {
            int64_t sum = 0;
            for (size_t x = k; x > 0; x -= x & (~x + 1)) {
                ++work->nodes;
                sum += tree[x];
            }
            return sum;
        }
    };

    // A local instruction merged with runs, with the group it would meet.
    struct Local {
        const Slot* slot;
        Group* group;
        const Slot* erased_by;
        const std::vector<const Slot*>* erased;
    };

    // Before anything of the batch is merged.
    PairCount(Changeset* their, size_t their_size, Changeset* const* ours, size_t our_size, MergeWork& work)
        : m_work(work)
    {
        for (size_t i = 0; i < their_size; ++i)
            m_index.scan_changeset(their[i]);
        for (size_t i = 0; i < our_size; ++i)
            m_index.scan_changeset(*ours[i]);
        for (size_t i = 0; i < their_size; ++i)
            m_index.add_changeset(their[i]);
        // An instruction that meets every incoming one (a column's or a
        // table's change) counts its pairs over all of them, as the walk
        // that meets every pair does.
        add_group(m_index.everything());
        for (ChangesetIndex::ConflictGroup& cg : m_index.conflict_groups())
            add_group(cg.ranges);
    }

    ChangesetIndex& index() noexcept
    {
        return m_index;
    }

    // After the runs are merged: the local instructions merged with them,
    // each with the pairs it met there.
    void take_locals(const InsertRuns& runs)
    {
        for (const InsertRuns::Local& l : runs.taken_local()) {
            ChangesetIndex::GlobalID id{StringData(l.table.data(), l.table.size()), l.object};
            Group* g = group_of(m_index.get_modifications_for_object(id));
            m_locals[l.changeset].push_back(Local{l.slot, g, l.erased_by, &l.erased});
        }
        for (auto& [cs, locals] : m_locals) {
            std::sort(locals.begin(), locals.end(), [](const Local& a, const Local& b) {
                return a.slot < b.slot;
            });
        }
    }
    const std::vector<Local>* locals_of(const Changeset& cs) const
    {
        auto it = m_locals.find(&cs);
        return it == m_locals.end() ? nullptr : &it->second;
    }

    // The pairs a merged local instruction met: every instruction of its
    // group, or those before the one that erased it and that one. Those it
    // erased are gone for the instructions after it.
    uint64_t count_local(const Local& l)
    {
        uint64_t n = 0;
        if (l.group) {
            if (l.erased_by) {
                auto it = l.group->ordinal.find(l.erased_by);
                n = it == l.group->ordinal.end() ? 1 : uint64_t(l.group->prefix(it->second)) + 1;
            }
            else {
                n = uint64_t(l.group->prefix(l.group->size()));
            }
        }
        for (const Slot* slot : *l.erased)
            changed(slot, -1);
        return n;
    }

    // A walk of one instruction of the local side: from the start of the
    // ranges of the full walk's index, or on from the slot last visited.
    struct Walk {
        Group* group = nullptr;
        size_t next = 0; // the first slot not yet passed
    };
    void start(const Ranges* ranges) noexcept
    {
        m_walk = Walk{group_of(ranges), 0};
    }
    Walk walk() const noexcept
    {
        return m_walk;
    }
    void resume(const Walk& w) noexcept
    {
        m_walk = w;
    }

    // The walk visits an instruction in `slot`: the pairs the full walk met
    // on the way there, that one included.
    uint64_t visit(const Slot* slot) noexcept
    {
        Group* g = m_walk.group;
        if (!g)
            return 1;
        auto it = g->ordinal.find(slot);
        if (it == g->ordinal.end() || it->second + 1 < m_walk.next)
            return 1;
        uint64_t n = 1;
        if (it->second >= m_walk.next) {
            n += uint64_t(g->prefix(it->second) - g->prefix(m_walk.next));
            m_walk.next = it->second + 1;
        }
        return n;
    }
    // The walk went to the end: the pairs the full walk met after the last
    // visit.
    uint64_t finish() noexcept
    {
        Group* g = m_walk.group;
        if (!g)
            return 0;
        return uint64_t(g->prefix(g->size()) - g->prefix(std::min(m_walk.next, g->size())));
    }

    // Instructions were inserted into or erased from `slot`.
    void changed(const Slot* slot, int64_t by) noexcept
    {
        auto it = m_slot_groups.find(slot);
        if (it == m_slot_groups.end())
            return;
        for (auto [g, ordinal] : it->second)
            g->add(ordinal, by);
    }

private:
    void add_group(Ranges& ranges)
    {
        Group& g = m_groups[&ranges];
        g.work = &m_work;
        std::vector<int64_t> held;
        const Slot* last = nullptr;
        const ChangesetIndex::RangeIterator end(&ranges, true);
        for (ChangesetIndex::RangeIterator it(&ranges); it != end; ++it) {
            const Slot* slot = it.m_pos.m_inner;
            ++m_work.steps;
            if (slot != last) {
                g.ordinal.emplace(slot, uint32_t(held.size()));
                m_slot_groups[slot].push_back({&g, uint32_t(held.size())});
                held.push_back(0);
                last = slot;
            }
            if (it.m_pos.get())
                ++held.back();
        }
        g.tree.assign(held.size() + 1, 0);
        for (size_t k = 0; k < held.size(); ++k)
            g.add(k, held[k]);
    }

    Group* group_of(const Ranges* ranges) noexcept
    {
        auto it = m_groups.find(ranges);
        return it == m_groups.end() ? nullptr : &it->second;
    }

    MergeWork& m_work;
    ChangesetIndex m_index;
    std::unordered_map<const Ranges*, Group> m_groups;
    std::unordered_map<const Slot*, std::vector<std::pair<Group*, uint32_t>>> m_slot_groups;
    std::unordered_map<const Changeset*, std::vector<Local>> m_locals;
    Walk m_walk;
};

// --- Names ---

uint32_t TransformerImpl::NameNumbers::look_up(const Changeset& cs, Table& table, sync::InternString s)
{
    StringData name = cs.get_string(s);
    std::string_view key(name.data(), name.size());
    auto it = m_numbers.find(key);
    if (it == m_numbers.end())
        it = m_numbers.emplace(std::string(key), uint32_t(m_numbers.size() + 1)).first;
    if (table.size() <= s.value)
        table.resize(size_t(s.value) + 1, 0);
    table[s.value] = it->second;
    return it->second;
}

TransformerImpl::NameTable& TransformerImpl::MergeContext::name_table(const Changeset& cs)
{
    // Only incoming changesets are met on the minor side; the major side is
    // given its table.
    size_t i = size_t(&cs - m_their_changesets);
    TESSEL_ASSERT(&cs >= m_their_changesets && i < m_their_name_tables.size());
    return m_their_name_tables[i];
}

// --- Cursors ---

void merge_instructions(MajorSide&, MinorSide&);

void TransformerImpl::MajorSide::prepend(const Instruction* begin, const Instruction* end, const Changeset* undoes)
{
    TESSEL_ASSERT(get() != nullptr);
    m_context.count_inserted(size_t(end - begin));
    m_context.note_inserted(m_position.m_inner, m_position.m_pos, size_t(end - begin));
    size_t n = 0;
    for (const Instruction* p = begin; p != end; ++p, ++n)
        m_position.m_inner->insert(m_position.m_pos + n, *p);
    if (undoes) {
        TESSEL_ASSERT(n == 1);
        m_context.m_swap_undos.push_back({m_position.m_inner, m_position.m_pos, undoes});
    }
    m_changeset->is_dirty = true;

    MinorSide& minor = m_context.m_minor_side;
    Saved major_saved = save();
    was_discarded = false;
    // Each inserted instruction meets what follows the current incoming one.
    PairCount* count = m_context.m_pair_count.get();
    const PairCount::Walk walk = count ? count->walk() : PairCount::Walk{};
    for (size_t i = 0; i < n; ++i) {
        if (count)
            count->resume(walk);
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
    if (count)
        count->resume(walk);
    restore(major_saved);
}

void TransformerImpl::MinorSide::prepend(const Instruction* begin, const Instruction* end, const Changeset* undoes)
{
    TESSEL_ASSERT(m_position.m_pos.get() != nullptr);
    TESSEL_ASSERT(m_context.m_minor_end == this->end());
    m_context.count_inserted(size_t(end - begin));
    m_context.note_inserted(m_position.m_pos.m_inner, m_position.m_pos.m_pos, size_t(end - begin));
    size_t n = 0;
    for (const Instruction* p = begin; p != end; ++p, ++n)
        m_position.m_pos.m_inner->insert(m_position.m_pos.m_pos + n, *p);
    if (undoes) {
        TESSEL_ASSERT(n == 1);
        m_context.m_swap_undos.push_back({m_position.m_pos.m_inner, m_position.m_pos.m_pos, undoes});
    }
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

TransformerImpl::MergeContext::MergeContext(TransformerImpl& transformer)
    : m_transformer(transformer)
    , m_work(transformer.m_work)
{
}

TransformerImpl::MergeContext::~MergeContext() = default;

void TransformerImpl::MergeContext::count_merge()
{
    if (!m_pair_count)
        count_merges(1);
}

void TransformerImpl::MergeContext::count_merges(uint64_t n)
{
    m_num_merges += n;
    if (m_num_merges >= 1000000 && m_reporter) {
        m_reporter->report_merges(m_num_merges);
        m_num_merges = 0;
    }
}

void TransformerImpl::MergeContext::count_changed(const Changeset::InstructionContainer* slot, int64_t by) noexcept
{
    m_pair_count->changed(slot, by);
}

ChangesetIndex::Ranges* TransformerImpl::MergeContext::ranges_for_major(ChangesetIndex& index)
{
    MajorSide& major = m_major_side;
    const Instruction& instr = *major.get();
    switch (instr.type) {
        case Type::SelectTable:
            return index.get_schema_changes_for_class(major.selected_table());
        case Type::AddTable:
        case Type::EraseTable:
        case Type::ClearTable:
        case Type::AddColumn:
        case Type::EraseColumn:
            return &index.everything();
        default:
            break;
    }
    ChangesetIndex::Selection sel;
    sel.table = major.selected_table();
    sel.object = major.m_selected.object;
    sel.link_target_table = major.name(major.m_selected.link_target_table);
    ChangesetIndex::GlobalID ids[2];
    size_t num_ids = ChangesetIndex::get_object_ids_in_instruction(*major.m_changeset, instr, ids, 2, sel);
    TESSEL_ASSERT(num_ids >= 1);
    TESSEL_ASSERT(num_ids <= 2);
    ChangesetIndex::Ranges* ranges = index.get_modifications_for_object(ids[0]);
    if (num_ids == 2 && index.links_join_groups())
        TESSEL_ASSERT(ranges == index.get_modifications_for_object(ids[1]));
    return ranges;
}

void TransformerImpl::MergeContext::merge_major_with_minors()
{
    MinorSide& minor = m_minor_side;
    if (minor.m_position != m_minor_end && !minor.m_position.m_pos.get())
        minor.skip_tombstones();
    while (minor.m_position != m_minor_end) {
        minor.init_with_instruction(minor.m_position);
        if (m_pair_count)
            count_merges(m_pair_count->visit(minor.m_position.m_pos.m_inner));
        merge_instructions(m_major_side, minor);
        if (m_major_side.was_discarded)
            return;
        if (!minor.was_discarded)
            minor.next_instruction();
        minor.skip_tombstones();
    }
    if (m_pair_count)
        count_merges(m_pair_count->finish());
}

void TransformerImpl::MergeContext::transform_changeset(Changeset& cs, NameTable& names)
{
    MajorSide& major = m_major_side;
    major.set_changeset(cs);
    major.use_name_table(cs, names);
    major.skip_tombstones();
    // The local instructions merged with runs meet, for the count, what the
    // walk would have had them meet, in their place among the others.
    const std::vector<PairCount::Local>* merged = m_pair_count ? m_pair_count->locals_of(cs) : nullptr;
    size_t next_merged = 0;
    auto count_merged_before = [&](const Changeset::InstructionContainer* slot) {
        while (merged && next_merged < merged->size() && (!slot || (*merged)[next_merged].slot < slot))
            count_merges(m_pair_count->count_local((*merged)[next_merged++]));
    };
    while (major.m_position != cs.end()) {
        ++m_work.steps;
        major.init_with_instruction(major.m_position);
        count_merged_before(major.m_position.m_inner);
        if (m_runs.taken(major.m_position.m_inner)) {
            major.next_instruction();
            continue;
        }
        ChangesetIndex::Ranges* ranges = ranges_for_major(m_index);
        if (m_pair_count)
            m_pair_count->start(ranges_for_major(m_pair_count->index()));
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
    count_merged_before(nullptr);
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
    m_work = MergeWork{};
    merge(their_changesets, their_size, our_changesets, nullptr, our_size, reporter, logger);
}

void TransformerImpl::merge(Changeset* their_changesets, size_t their_size, Changeset** our_changesets,
                            NameTable* const* our_tables, size_t our_size, Reporter* reporter, util::Logger* logger)
{
    TESSEL_ASSERT(their_size != 0);
    TESSEL_ASSERT(our_size != 0);
    // Names are few; a transformer that has met a great many, as over a
    // long life with a changing schema, starts its numbering over.
    if (!m_name_numbers || m_name_numbers->size() > max_name_numbers) {
        m_name_numbers = std::make_unique<NameNumbers>();
        for (auto& [version, kept] : m_reciprocal_transform_cache)
            kept.name_numbers.clear();
    }
    MergeContext context(*this);
    context.m_minor_side.m_index = &context.m_index;
    context.m_their_changesets = their_changesets;
    context.m_their_name_tables.resize(their_size);
    context.m_reporter = reporter;
    ChangesetIndex& index = context.m_index;
    // Runs of inserts into one list or text meet as runs, before the walk:
    // pair by pair, two writers that got far ahead of each other cost the
    // product of their runs.
    if (m_merge_insert_runs && reporter)
        context.m_pair_count = std::make_unique<PairCount>(their_changesets, their_size, our_changesets, our_size,
                                                               m_work);
    if (m_merge_insert_runs)
        context.m_runs.merge(their_changesets, their_size, our_changesets, our_size, m_work);
    // Where nothing is merged apart, the walk meets every pair itself.
    if (context.m_pair_count && context.m_runs.links_matter())
        context.m_pair_count.reset();
    if (context.m_pair_count)
        context.m_pair_count->take_locals(context.m_runs);
    index.leave_out(&context.m_runs.taken_slots(), context.m_runs.links_matter());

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
        NameTable& names = our_tables ? *our_tables[i] : context.m_own_name_tables.emplace_back();
        context.transform_changeset(*our_changesets[i], names);
    }
    if (logger)
        logger->debug("Finished transforming %1 local changesets through %2 incoming changesets (%3 vs %4 "
                      "instructions, in %5 conflict groups)",
                      our_size, their_size, our_total, their_total, index.get_num_conflict_groups());
}

namespace {

// Whether the value's bytes, as a parser reads them, are exactly `bytes`.
bool holds_bytes(const ChunkedBinaryData& data, const util::metered::vector<char>& bytes)
{
    ChunkedBinaryInputStream in(data);
    size_t offset = 0;
    const char* begin;
    const char* end;
    while (in.next_block(begin, end)) {
        size_t n = size_t(end - begin);
        if (n > bytes.size() - offset || std::memcmp(begin, bytes.data() + offset, n) != 0)
            return false;
        offset += n;
    }
    return offset == bytes.size();
}

} // namespace

TransformerImpl::ReciprocalTransform& TransformerImpl::get_reciprocal_transform(TransformHistory& history,
                                                                               file_ident_type local_file_ident,
                                                                               version_type version,
                                                                               const sync::HistoryEntry& entry)
{
    ReciprocalTransform& slot = m_reciprocal_transform_cache[version];
    if (slot.in_use)
        return slot;
    ChunkedBinaryData data = history.get_reciprocal_transform(version);
    if (!slot.changeset || !holds_bytes(data, slot.bytes)) {
        slot.changeset.reset();
        slot.name_numbers.clear();
        auto cs = std::make_unique<Changeset>();
        ChunkedBinaryInputStream in(data);
        try {
            sync::parse_changeset(in, *cs);
        }
        catch (const sync::BadChangesetError& e) {
            throw sync::TransformError(e.message());
        }
        slot.bytes.clear();
        ChunkedBinaryInputStream copy(data);
        const char* begin;
        const char* end;
        while (copy.next_block(begin, end))
            slot.bytes.insert(slot.bytes.end(), begin, end);
        slot.changeset = std::move(cs);
    }
    slot.in_use = true;
    Changeset& cs = *slot.changeset;
    cs.is_dirty = false;
    cs.version = version;
    cs.last_integrated_remote_version = entry.remote_version;
    cs.origin_timestamp = entry.origin_timestamp;
    cs.origin_file_ident = entry.origin_file_ident != 0 ? entry.origin_file_ident : local_file_ident;
    return slot;
}

void TransformerImpl::flush_reciprocal_transform_cache(TransformHistory& history)
{
    try {
        for (auto it = m_reciprocal_transform_cache.begin(); it != m_reciprocal_transform_cache.end();) {
            ReciprocalTransform& slot = it->second;
            // Only the window of this call is kept for the next one.
            if (!slot.in_use) {
                it = m_reciprocal_transform_cache.erase(it);
                continue;
            }
            slot.in_use = false;
            if (slot.changeset->is_dirty) {
                slot.bytes.clear();
                sync::encode_changeset(*slot.changeset, slot.bytes);
                history.set_reciprocal_transform(it->first, slot.bytes.data(), slot.bytes.size());
                slot.changeset->is_dirty = false;
            }
            ++it;
        }
    }
    catch (...) {
        m_reciprocal_transform_cache.clear();
        throw;
    }
}

void TransformerImpl::transform_remote_changesets(TransformHistory& history, file_ident_type local_file_ident,
                                                  version_type current_local_version, Changeset* changesets,
                                                  size_t num_changesets, Reporter* reporter, util::Logger* logger)
{
    TESSEL_ASSERT(local_file_ident != 0);
    util::AllocationMetricNameScope scope{g_transform_metric};
    m_work = MergeWork{};
    try {
        for (size_t i = 0; i < num_changesets; ++i)
            sync::check_received_changeset(changesets[i]);
        util::metered::vector<Changeset*> ours;
        util::metered::vector<NameTable*> our_names;
        size_t run_begin = 0;
        while (run_begin < num_changesets) {
            version_type last_local = changesets[run_begin].last_integrated_remote_version;
            size_t run_end = run_begin + 1;
            while (run_end < num_changesets && changesets[run_end].last_integrated_remote_version == last_local)
                ++run_end;
            ours.clear();
            our_names.clear();
            sync::HistoryEntry entry;
            version_type v = last_local;
            while (version_type next = history.find_history_entry(v, current_local_version, entry)) {
                ReciprocalTransform& kept = get_reciprocal_transform(history, local_file_ident, next, entry);
                ours.push_back(kept.changeset.get());
                our_names.push_back(&kept.name_numbers);
                v = next;
            }
            if (!ours.empty())
                merge(changesets + run_begin, run_end - run_begin, ours.data(), our_names.data(), ours.size(),
                      reporter, logger);
            run_begin = run_end;
        }
    }
    catch (...) {
        m_reciprocal_transform_cache.clear();
        throw;
    }
    flush_reciprocal_transform_cache(history);
}

// --- Dispatch ---

namespace {

// The nesting step: an instruction working inside what the outer
// instruction erases or clears disappears with it.
template <class Outer, class Inner>
void nest(Outer& outer, Inner& inner, bool tables_match)
{
    const Instruction& instr = instr_of(outer);
    bool discard = false;
    switch (instr.type) {
        case Type::EraseTable:
            discard = outer.name(instr.template get_as<Instruction::EraseTable>().table) == inner.selected_table();
            break;
        case Type::EraseObject:
            discard = tables_match && inner.m_level == 2 &&
                      inner.m_selected.object == instr.template get_as<Instruction::EraseObject>().object;
            break;
        case Type::ClearTable:
            discard = tables_match && inner.m_level == 2;
            break;
        case Type::EraseColumn:
            discard = tables_match && inner.m_level == 2 &&
                      inner.name(inner.m_selected.field) ==
                          outer.name(instr.template get_as<Instruction::EraseColumn>().field);
            break;
        default:
            break;
    }
    if (discard)
        inner.discard();
}

} // namespace

void merge_instructions(MajorSide& major, MinorSide& minor)
{
    ++major.m_context.m_work.pairs;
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
    // Two instructions inside fields meet under the list rules' table.
    if (major.m_level == 2 && minor.m_level == 2)
        apply_list_rule(major, minor);
    else
        apply_merge_rule(major, minor);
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