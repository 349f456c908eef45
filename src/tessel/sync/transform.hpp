// The merge of concurrent changesets: changesets received from the server are
// rewritten to follow the client's own changes, and the client's changesets
// into the reciprocal form they must take to follow the received ones, so
// every replica converges.
#ifndef TESSEL_SYNC_TRANSFORM_HPP
#define TESSEL_SYNC_TRANSFORM_HPP

#include <tessel/chunked_binary.hpp>
#include <tessel/sync/changeset.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessel::util {
class Logger;
}

namespace tessel::sync {

// Two changesets that cannot be merged, or a change that no changeset can
// express.
class TransformError : public std::runtime_error {
public:
    explicit TransformError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

// What two creations of one column must agree on.
struct ColumnShape {
    DataType type;
    bool nullable;
    StringData link_target; // for links only
    ContainerType container;
};
// Throws the merge's TransformError for the first way in which two creations
// of `field` in class `cls` describe their column differently. Whoever
// serialises histories also keeps SchemaMemory (schema_memory.hpp), which
// refuses such a pair in every order of the uploads, even where the merge
// no longer meets the first creation.
void check_same_column(StringData cls, StringData field, const ColumnShape& ours, const ColumnShape& theirs);

// One local changeset of the history, as the transformer meets it.
struct HistoryEntry {
    using timestamp_type = uint64_t;
    using file_ident_type = uint64_t;
    using version_type = uint64_t;

    timestamp_type origin_timestamp = 0;
    // 0 for a changeset made on this client.
    file_ident_type origin_file_ident = 0;
    // The server version the changeset was based on.
    version_type remote_version = 0;
    ChunkedBinaryData changeset;
};

// What the transformer needs of the client history.
class TransformHistory {
public:
    using version_type = uint64_t;

    // The first version after `begin_version` (0 counts as 1) and at most
    // `end_version` of a non-empty changeset made on this client, with
    // `entry` filled for it; 0 when there is none.
    virtual version_type find_history_entry(version_type begin_version, version_type end_version,
                                            HistoryEntry& entry) const noexcept = 0;
    // The stored reciprocal transform of a local version, or the changeset
    // as committed when none has been stored.
    virtual ChunkedBinaryData get_reciprocal_transform(version_type version) const noexcept = 0;
    // Stores the bytes as the reciprocal transform of a local version.
    virtual void set_reciprocal_transform(version_type version, const char* data, size_t size) = 0;

    virtual ~TransformHistory() noexcept = default;
};

class Transformer {
public:
    using version_type = uint64_t;
    using timestamp_type = uint64_t;
    using file_ident_type = uint64_t;

    // One changeset as received from the server.
    struct RemoteChangeset {
        version_type remote_version = 0;
        version_type last_integrated_local_version = 0;
        ChunkedBinaryData data;
        timestamp_type origin_timestamp = 0;
        file_ident_type origin_file_ident = 0;
        size_t original_changeset_size = 0;
    };

    // Told how many pairs of instructions were merged since the last report.
    class Reporter {
    public:
        virtual void report_merges(uint64_t num_merges) = 0;

    protected:
        ~Reporter() = default;
    };

    // Transforms `changesets` (parsed, in the order received) in place
    // against the local changesets each of them has not seen, and stores the
    // local changesets' new reciprocal transforms in `history`. Throws
    // TransformError when two changesets cannot be merged; nothing is stored
    // then.
    virtual void transform_remote_changesets(TransformHistory& history, file_ident_type local_file_ident,
                                             version_type current_local_version, Changeset* changesets,
                                             size_t num_changesets, Reporter* reporter = nullptr,
                                             util::Logger* logger = nullptr) = 0;

    virtual ~Transformer() noexcept = default;
};

std::unique_ptr<Transformer> make_transformer();

// Parses the received bytes and takes over the changeset's versions and
// origin. A malformed changeset throws TransformError with the parser's
// reason.
void parse_remote_changeset(const Transformer::RemoteChangeset&, Changeset&);

} // namespace tessel::sync

namespace tessel::_impl {

// What a merge's cost follows, counted as the merge goes, so that a test can
// hold the merge to its complexity whatever the machine's load: the time it
// takes is a few nanoseconds times these.
struct MergeWork {
    // Pairs of a local and an incoming instruction met, by the walk or by
    // its rules over plain numbers before it.
    uint64_t pairs = 0;
    // Nodes of a merged order, or of a Fenwick tree, visited.
    uint64_t nodes = 0;
    // The rest: instructions gathered and passed, comparisons of sorts,
    // blocks of edits passed whole.
    uint64_t steps = 0;

    uint64_t total() const noexcept
    {
        return pairs + nodes + steps;
    }
};

class TransformerImpl : public sync::Transformer {
public:
    using Changeset = sync::Changeset;
    using TransformHistory = sync::TransformHistory;

    TransformerImpl();
    ~TransformerImpl() noexcept override;

    void transform_remote_changesets(TransformHistory&, file_ident_type local_file_ident,
                                     version_type current_local_version, Changeset* changesets,
                                     size_t num_changesets, Reporter*, util::Logger*) override;

    // Transforms the incoming changesets and the local ones (in ascending
    // version) against each other, in place. Neither side may be empty.
    virtual void merge_changesets(file_ident_type local_file_ident, Changeset* their_changesets,
                                  size_t their_size, Changeset** our_changesets, size_t our_size,
                                  Reporter* reporter = nullptr, util::Logger* logger = nullptr);

    // Off, every pair of instructions meets in the pairwise walk, runs of
    // insertions too: the reference the merge of whole runs is held to.
    void set_merge_insert_runs(bool on) noexcept
    {
        m_merge_insert_runs = on;
    }

    // The work of the last call to merge_changesets or
    // transform_remote_changesets.
    const MergeWork& work() const noexcept
    {
        return m_work;
    }

    struct MergeContext;
    class Side;
    class MajorSide;
    class MinorSide;
    class NameNumbers;
    // The numbers of one changeset's names (see NameNumbers).
    using NameTable = util::metered::vector<uint32_t>;

private:
    // A local changeset as the merges left it, kept from call to call: the
    // next download mostly meets the same local changesets, and parsing them
    // again cost more than merging them. Reused only while the history still
    // holds exactly `bytes`, the bytes it was read from or written as; a
    // rolled-back write or any other change to the history is seen there.
    struct ReciprocalTransform {
        std::unique_ptr<Changeset> changeset;
        util::metered::vector<char> bytes;
        // The numbers of the changeset's names in `m_name_numbers`, 0 where
        // not yet looked up.
        NameTable name_numbers;
        // Met by the current call.
        bool in_use = false;
    };
    // By local version: those the last call met, and during a call those it
    // meets.
    util::metered::map<version_type, ReciprocalTransform> m_reciprocal_transform_cache;
    std::unique_ptr<NameNumbers> m_name_numbers;
    bool m_merge_insert_runs = true;
    MergeWork m_work;

    ReciprocalTransform& get_reciprocal_transform(TransformHistory&, file_ident_type local_file_ident,
                                                  version_type version, const sync::HistoryEntry&);
    // As merge_changesets, with the name tables kept for the local
    // changesets (null: tables of the merge's own).
    void merge(Changeset* their_changesets, size_t their_size, Changeset** our_changesets,
               NameTable* const* our_tables, size_t our_size, Reporter*, util::Logger*);
    void flush_reciprocal_transform_cache(TransformHistory&);
};

} // namespace tessel::_impl

#endif // TESSEL_SYNC_TRANSFORM_HPP
