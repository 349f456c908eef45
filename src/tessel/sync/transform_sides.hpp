// The two sides of a merge, as the merge loop and the rules see them: the
// local changeset being transformed (the major side) and the incoming
// instructions it meets (the minor side), and what one merge keeps. A merge
// owns its context and both sides for one call, on one thread. Private to
// the merge: transform.cpp moves the sides; transform_rules.cpp and
// transform_list_rules.cpp hold the rules for each pair of instructions that
// meet.
#ifndef TESSEL_SYNC_TRANSFORM_SIDES_HPP
#define TESSEL_SYNC_TRANSFORM_SIDES_HPP

#include <tessel/noinst/changeset_index.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/sync/transform_runs.hpp>
#include <tessel/util/assert.hpp>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessel::_impl {

class PairCount;

// Numbers for the names merges compare: equal names get the same number
// whichever changeset's string table holds them, so the rules compare two
// numbers instead of looking up and comparing two strings. A changeset's
// table of numbers fills as its strings are first compared; a string table
// only grows, so a number once found stays right. Owned by the transformer
// and kept from merge to merge, as are the tables of the local changesets it
// keeps.
class TransformerImpl::NameNumbers {
public:
    using Table = NameTable;

    // 0 for none, which no name has.
    uint32_t number(const sync::Changeset& cs, Table& table, sync::InternString s)
    {
        if (s == sync::InternString::npos)
            return 0;
        if (s.value < table.size() && table[s.value] != 0)
            return table[s.value];
        return look_up(cs, table, s);
    }
    size_t size() const noexcept
    {
        return m_numbers.size();
    }

private:
    std::map<std::string, uint32_t, std::less<>> m_numbers;

    uint32_t look_up(const sync::Changeset&, Table&, sync::InternString);
};

class TransformerImpl::Side {
public:
    using Instruction = sync::Instruction;
    using InternString = sync::InternString;
    using ObjectID = sync::ObjectID;
    using Type = Instruction::Type;

    static constexpr ObjectID no_object{~uint64_t(0), ~uint64_t(0)};

    // What a side's SelectTable and SelectField have selected, in strings of
    // the side's own changeset.
    struct Selection {
        InternString table;
        InternString link_target_table;
        InternString field;
        ObjectID object = no_object;

        void select_table(InternString t) noexcept
        {
            *this = Selection();
            table = t;
        }
        void select_field(const Instruction::SelectField& sf) noexcept
        {
            field = sf.field;
            object = sf.object;
            link_target_table = sf.link_target_table;
        }
    };

    explicit Side(MergeContext& context) noexcept
        : m_context(context)
    {
    }

    MergeContext& m_context;
    Changeset* m_changeset = nullptr;
    uint64_t m_origin_timestamp = 0;
    uint64_t m_origin_file_ident = 0;
    // What the current instruction works inside.
    Selection m_selected;
    bool was_discarded = false;
    int m_level = 0;

    // A name of this side's changeset; null for none.
    StringData name(InternString s) const noexcept
    {
        return s == InternString::npos ? StringData() : m_changeset->get_string(s);
    }
    // The number of a name of this side's changeset (see NameNumbers).
    uint32_t name_number(InternString s) const;
    // The changeset whose names `table` numbers.
    void use_name_table(const Changeset& cs, NameTable& table) noexcept
    {
        m_numbered = &cs;
        m_numbers = &table;
    }
    StringData selected_table() const noexcept
    {
        return name(m_selected.table);
    }
    void clear_selection() noexcept
    {
        m_selected = Selection();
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

private:
    // The table of numbers of the changeset last asked about.
    mutable const Changeset* m_numbered = nullptr;
    mutable NameTable* m_numbers = nullptr;
};

class TransformerImpl::MajorSide : public Side {
public:
    using Side::Side;

    Changeset::iterator m_position;
    // What the local changeset's own SelectTable and SelectField have
    // selected; the working selection returns to it after each instruction.
    Selection m_established;

    struct Saved {
        Selection selected, established;
        int level;
        bool was_discarded;
    };

    void set_changeset(Changeset& cs) noexcept
    {
        m_changeset = &cs;
        clear_selection();
        m_established = Selection();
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
            m_established.select_table(instr.get_as<Instruction::SelectTable>().table);
            m_selected = m_established;
        }
        else if (instr.type == Type::SelectField) {
            const auto& sf = instr.get_as<Instruction::SelectField>();
            m_selected.select_field(sf);
            m_established.select_field(sf);
        }
        m_level = sync::selection_level(instr.type);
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

    void discard();

    void restore_working_selection() noexcept
    {
        m_selected = m_established;
    }

    Saved save() const noexcept
    {
        return Saved{m_selected, m_established, m_level, was_discarded};
    }
    void restore(const Saved& s) noexcept
    {
        m_selected = s.selected;
        m_established = s.established;
        m_level = s.level;
        was_discarded = s.was_discarded;
    }

    // Puts the instructions before the current one and merges each of them
    // with the incoming instructions still to come. `undoes`: the one
    // instruction is a swap that undoes a swap of that changeset.
    void prepend(const Instruction* begin, const Instruction* end, const Changeset* undoes = nullptr);
    // The changeset whose swap the current instruction undoes, if this
    // merge made it for that.
    const Changeset* swap_undone() const noexcept;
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
        Selection selected;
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
        if (changeset != m_changeset)
            m_selected = Selection();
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
        if (instr.type == Type::SelectTable)
            m_selected.table = instr.get_as<Instruction::SelectTable>().table;
        else if (instr.type == Type::SelectField)
            m_selected.select_field(instr.get_as<Instruction::SelectField>());
        m_level = sync::selection_level(instr.type);
    }

    void skip_tombstones() noexcept;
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

    void discard();

    Saved save() const noexcept
    {
        return Saved{m_position, m_changeset, m_selected, m_level, was_discarded};
    }
    void restore(const Saved& s) noexcept
    {
        m_position = s.position;
        m_changeset = s.changeset;
        m_selected = s.selected;
        m_level = s.level;
        was_discarded = s.was_discarded;
    }

    // Puts the instructions before the current incoming one; they do not
    // meet the current local instruction. `undoes` as for the major side.
    void prepend(const Instruction* begin, const Instruction* end, const Changeset* undoes = nullptr);
    const Changeset* swap_undone() const noexcept;
};

struct TransformerImpl::MergeContext {
    explicit MergeContext(TransformerImpl& transformer);
    ~MergeContext();

    TransformerImpl& m_transformer;
    MergeWork& m_work;
    MajorSide m_major_side{*this};
    MinorSide m_minor_side{*this};
    ChangesetIndex::RangeIterator m_minor_end;
    Reporter* m_reporter = nullptr;
    uint64_t m_num_merges = 0;
    ChangesetIndex m_index;
    // With a reporter and runs merged apart from the walk: the pairs the
    // walk that meets every pair would count, which this one takes instead
    // of its own.
    std::unique_ptr<PairCount> m_pair_count;
    // Insertions merged run against run before the walk, which passes them.
    InsertRuns m_runs;
    // Instructions the rules have inserted on either side, and how many a
    // merge that ends can need.
    uint64_t m_num_inserted = 0;
    uint64_t m_max_inserted = 0;
    // The swaps this merge put before a move to undo a swap of the other
    // side (the rule for a move against a swap of its element), by place,
    // with the changeset whose swap each undoes. Two changesets meet in one
    // merge only, so an undo can meet a move of the changeset whose swap it
    // undoes only in the merge that made it: every replica knows this alike,
    // whether it merges the two changesets with others or alone.
    struct SwapUndo {
        const Changeset::InstructionContainer* slot;
        size_t pos;
        const Changeset* undoes;
    };
    std::vector<SwapUndo> m_swap_undos;

    // Keep the places above in step with instructions inserted or erased
    // at `pos` of `slot`.
    void note_inserted(const Changeset::InstructionContainer* slot, size_t pos, size_t n) noexcept
    {
        if (m_pair_count)
            count_changed(slot, int64_t(n));
        for (SwapUndo& u : m_swap_undos) {
            if (u.slot == slot && u.pos >= pos)
                u.pos += n;
        }
    }
    void note_erased(const Changeset::InstructionContainer* slot, size_t pos) noexcept
    {
        if (m_pair_count)
            count_changed(slot, -1);
        for (size_t i = 0; i < m_swap_undos.size();) {
            SwapUndo& u = m_swap_undos[i];
            if (u.slot == slot && u.pos == pos) {
                u = m_swap_undos.back();
                m_swap_undos.pop_back();
                continue;
            }
            if (u.slot == slot && u.pos > pos)
                --u.pos;
            ++i;
        }
    }
    // The changeset whose swap the instruction at `pos` of `slot` undoes,
    // if this merge put it there as such an undo.
    const Changeset* swap_undone_at(const Changeset::InstructionContainer* slot, size_t pos) const noexcept
    {
        for (const SwapUndo& u : m_swap_undos) {
            if (u.slot == slot && u.pos == pos)
                return u.undoes;
        }
        return nullptr;
    }

    // The name tables of the incoming changesets, by their place in the
    // merge's array of them, and the merge's own tables for local changesets
    // the transformer keeps none for.
    const Changeset* m_their_changesets = nullptr;
    std::vector<NameTable> m_their_name_tables;
    std::deque<NameTable> m_own_name_tables;

    NameTable& name_table(const Changeset&);
    void transform_changeset(Changeset&, NameTable&);
    ChangesetIndex::Ranges* ranges_for_major(ChangesetIndex&);
    void merge_major_with_minors();
    void count_merge();
    void count_merges(uint64_t n);
    void count_changed(const Changeset::InstructionContainer* slot, int64_t by) noexcept;
    void count_inserted(size_t n);
};

using MajorSide = TransformerImpl::MajorSide;
using MinorSide = TransformerImpl::MinorSide;

inline void MajorSide::discard()
{
    m_context.note_erased(m_position.m_inner, m_position.m_pos);
    m_position.m_inner->erase(m_position.m_pos);
    was_discarded = true;
    m_changeset->is_dirty = true;
    m_position.skip_empty();
}

inline const sync::Changeset* MajorSide::swap_undone() const noexcept
{
    return m_context.swap_undone_at(m_position.m_inner, m_position.m_pos);
}

inline void MinorSide::skip_tombstones() noexcept
{
    while (!at_end() && !m_position.m_pos.get()) {
        ++m_position;
        ++m_context.m_work.steps;
    }
    follow_position();
}

inline void MinorSide::discard()
{
    was_discarded = true;
    Changeset* cs = m_position.m_outer->first;
    m_context.note_erased(m_position.m_pos.m_inner, m_position.m_pos.m_pos);
    m_position = m_index->erase_instruction(m_position);
    cs->is_dirty = true;
    follow_position();
}

inline const sync::Changeset* MinorSide::swap_undone() const noexcept
{
    return m_context.swap_undone_at(m_position.m_pos.m_inner, m_position.m_pos.m_pos);
}

inline uint32_t TransformerImpl::Side::name_number(InternString s) const
{
    if (s == InternString::npos)
        return 0;
    if (m_numbered != m_changeset) {
        m_numbers = &m_context.name_table(*m_changeset);
        m_numbered = m_changeset;
    }
    return m_context.m_transformer.m_name_numbers->number(*m_changeset, *m_numbers, s);
}

// Whether a name of the local changeset and one of an incoming changeset are
// the same (none is the same as none only).
inline bool same_name(const MajorSide& major, sync::InternString ours, const MinorSide& minor,
                      sync::InternString theirs)
{
    return major.name_number(ours) == minor.name_number(theirs);
}

inline bool same_table(const MajorSide& major, const MinorSide& minor)
{
    return same_name(major, major.m_selected.table, minor, minor.m_selected.table);
}

inline sync::Instruction& instr_of(MajorSide& side) noexcept
{
    return *side.get();
}
inline sync::Instruction& instr_of(MinorSide& side) noexcept
{
    return side.get();
}

// Calls `rule(ours, theirs)` with the two sides' current instructions as
// their own kinds.
template <class Rule>
void visit_pair(MajorSide& major, MinorSide& minor, Rule&& rule)
{
    major.get()->visit([&](auto& ours) {
        minor.get().visit([&](auto& theirs) {
            rule(ours, theirs);
        });
    });
}

// The rule tables: each applies the rule for the pair of the two sides'
// current instructions, if there is one. Two instructions inside fields
// (SelectField and the list kinds) meet under the list rules; all other
// pairs under the merge rules.
void apply_list_rule(MajorSide&, MinorSide&);
void apply_merge_rule(MajorSide&, MinorSide&);

} // namespace tessel::_impl

#endif // TESSEL_SYNC_TRANSFORM_SIDES_HPP
