// Which instructions of a batch of changesets can interfere with each other.
// Everything a batch touches is partitioned into conflict groups: one per
// class for schema changes, one per object for object changes, merged
// whenever one instruction ties two of them together (a link, a link
// column). Per group and incoming changeset the index keeps the sorted
// ranges of positions that belong to the group, together with the
// SelectTable and SelectField instructions that establish their selection,
// so a walk over a group's ranges rebuilds the selection as it goes.
#ifndef TESSEL_NOINST_CHANGESET_INDEX_HPP
#define TESSEL_NOINST_CHANGESET_INDEX_HPP

#include <tessel/string_data.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/util/allocation_metrics.hpp>

#include <list>
#include <unordered_set>
#include <string>
#include <string_view>

namespace tessel::_impl {

class ChangesetIndex {
public:
    // A half-open run of positions of one changeset.
    struct Range {
        sync::Changeset::iterator begin;
        sync::Changeset::iterator end;
    };

    // Changesets in ascending version (the address only separates equal
    // versions).
    struct CompareChangesetPtrByVersion {
        bool operator()(const sync::Changeset* a, const sync::Changeset* b) const noexcept
        {
            return a->version < b->version || (a->version == b->version && a < b);
        }
    };

    // Per changeset, ranges sorted by begin, disjoint and not touching.
    using Ranges = util::metered::map<sync::Changeset*, util::metered::vector<Range>, CompareChangesetPtrByVersion>;

    // An object as the caller names it: the class name and its identity.
    struct GlobalID {
        StringData table;
        sync::ObjectID object_id;
    };

    // What the changeset walk has selected so far; none until a SelectTable
    // (respectively SelectField) has been seen.
    struct Selection {
        StringData table;
        sync::ObjectID object{~uint64_t(0), ~uint64_t(0)};
        StringData link_target_table;
    };

    struct ConflictGroup;
    using GroupList = std::list<ConflictGroup, util::MeteredSTLAllocator<ConflictGroup>>;

    // Class names in groups and keys view the index's own copies.
    struct ConflictGroup {
        Ranges ranges;
        util::metered::map<StringData, util::metered::vector<sync::ObjectID>> objects;
        util::metered::vector<StringData> schemas;
        uint64_t size = 1;
        GroupList::iterator self_it;
    };

    // Walks the positions of a `Ranges`, changeset by changeset in version
    // order. Tombstones are not skipped.
    class RangeIterator {
    public:
        RangeIterator() noexcept = default;
        // At the first position of the first range (`at_end` false), or the
        // end.
        RangeIterator(Ranges* ranges, bool at_end = false) noexcept;

        RangeIterator& operator++() noexcept;
        bool operator==(const RangeIterator& other) const noexcept;
        bool operator!=(const RangeIterator& other) const noexcept
        {
            return !(*this == other);
        }

        Ranges* m_ranges = nullptr;
        Ranges::iterator m_outer;
        util::metered::vector<Range>::iterator m_inner;
        sync::Changeset::iterator m_pos;
    };

    ChangesetIndex();
    ChangesetIndex(const ChangesetIndex&) = delete;
    ChangesetIndex& operator=(const ChangesetIndex&) = delete;

    // First pass, over every changeset of the batch, local ones included:
    // creates and merges groups.
    void scan_changeset(sync::Changeset&);
    // Second pass, over incoming changesets only: records their positions.
    void add_changeset(sync::Changeset&);

    Ranges* get_modifications_for_object(const GlobalID&);
    Ranges* get_schema_changes_for_class(StringData table);
    Ranges& everything() noexcept
    {
        return m_everything;
    }
    bool contains_destructive_schema_changes() const noexcept
    {
        return m_contains_destructive_schema_changes;
    }
    size_t get_num_conflict_groups() const noexcept
    {
        return m_num_conflict_groups;
    }

    ConflictGroup& object_conflict_group(const GlobalID&);
    ConflictGroup& schema_conflict_group(StringData table);
    void merge_conflict_groups(ConflictGroup& into, ConflictGroup& from);

    // Erases the instruction at the iterator and returns the iterator of
    // the next one within the same ranges. The ranges themselves stay.
    RangeIterator erase_instruction(RangeIterator);

    using SlotSet = std::unordered_set<const sync::Changeset::InstructionContainer*>;
    // Before the passes: the instructions of `slots` (each alone in its
    // slot) are merged apart from the walk and are not indexed, nor the
    // selections that come with them; with `links_join_groups` false, no
    // rule of the batch reaches across a link, and a link no longer ties its
    // target's group to its owner's.
    void leave_out(const SlotSet* slots, bool links_join_groups) noexcept
    {
        m_left_out = slots;
        m_links_join_groups = links_join_groups;
    }
    bool links_join_groups() const noexcept
    {
        return m_links_join_groups;
    }

    // Every conflict group, each once.
    GroupList& conflict_groups() noexcept
    {
        return m_conflict_groups_owner;
    }

    // Drops every group; `everything()` stays.
    void clear() noexcept;

    // The (at most two) objects an instruction touches under the given
    // selection. `max_num_ids` must be at least 2.
    static size_t get_object_ids_in_instruction(const sync::Changeset&, const sync::Instruction&, GlobalID* ids,
                                                size_t max_num_ids, const Selection&);

    // Adds the single position `pos` (not the changeset's end) to the
    // changeset's ranges, merging it with those it touches.
    static void add_instruction_at(Ranges& ranges, sync::Changeset& changeset, sync::Changeset::iterator pos);

private:
    using Name = std::basic_string<char, std::char_traits<char>, util::MeteredSTLAllocator<char>>;
    struct NameLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept
        {
            return a < b;
        }
    };
    // Copies of every class name the maps below are keyed by. A merge adds
    // strings to the changesets it indexed, which may move their string
    // buffers, so no key may view those.
    util::metered::set<Name, NameLess> m_names;

    StringData stable_name(StringData);

    util::metered::map<StringData, util::metered::map<sync::ObjectID, ConflictGroup*>> m_object_instructions;
    util::metered::map<StringData, ConflictGroup*> m_schema_instructions;
    GroupList m_conflict_groups_owner;
    size_t m_num_conflict_groups = 0;
    Ranges m_empty;
    Ranges m_everything;
    bool m_contains_destructive_schema_changes = false;
    const SlotSet* m_left_out = nullptr;
    bool m_links_join_groups = true;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CHANGESET_INDEX_HPP
