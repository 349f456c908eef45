// The commit writer: copies every node a write transaction changed into free
// space of the database file, records the new snapshot's free space in its top
// array, and makes the snapshot current by flipping the header.
#ifndef TESSEL_GROUP_WRITER_HPP
#define TESSEL_GROUP_WRITER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tessel/alloc_slab.hpp>
#include <tessel/array_integer.hpp>
#include <tessel/group_shared_options.hpp>
#include <tessel/impl/array_writer.hpp>

namespace tessel {

class Group;

// Where the commit writer puts a node. Chosen once per commit, by
// GroupWriter::write_group, from the commit's size, what the file's history
// keeps and whether a reader lags behind. The rules, in the order a node
// meets them (rules 1 and 2 are GroupWriter::choose_region's):
//
// 1. A large commit (more than 1 MiB of nodes) fills the free chunks as any
//    request does, but what they cannot hold is added to the file at once:
//    the file then grows, and syncs its new size, once rather than section
//    by section.
// 2. A small commit's nodes go side by side into one region, the smallest
//    chunk that holds them all with a quarter to spare: they reach the disk
//    in few writes, and a later commit that writes them anew frees them
//    together, so that they merge back into one chunk that the next commits
//    take turns in.
// 3. In a small commit, a node that the tree walk says lasts (a long
//    value, a leaf of a search index but the last one while keys still
//    fall into it, a full leaf that appended rows do not reach;
//    ArrayWriterBase::Lasting) goes to the lowest chunk that fits (an
//    index leaf to the lowest it fills exactly, if any, else, in a commit
//    that does not sync, to the chunk whose rest is a size the last leaves
//    asked for and few free chunks have) before anywhere else. It stays
//    where it is put while the nodes around it are written anew; left in a
//    region it would cut the space the next commits take turns in into
//    pieces too small for them, which grow the file instead, and every
//    commit then searches a longer free list. Packed at the start of the
//    free space, such nodes fill the gaps others left there. A value or a
//    closed leaf of the history of at most 1 KiB (a changeset kept until
//    the server has it) takes the lowest chunk it fills exactly, else the
//    space right after the last such node of the file, else starts that
//    stream anew in the lowest chunk of 16 KiB or more, or, when the free
//    chunks hold less than a sixteenth of the file, in new space at its
//    end (else it takes the lowest chunk as before): such nodes, one or
//    two a commit, that each took the lowest chunk they fit cut every
//    hole an index leaf left into a piece no such node fits, and those
//    pieces, a free-list entry for good each, made every commit's work
//    grow. The values of the tables join that stream where the leaves of a
//    search index have been put among them, and in a file past 8 MiB
//    (GroupWriter::table_values_streamed); else they take the lowest
//    chunk, which in a small file holds them closest. A value kept for good
//    of 1 to 16 KiB, of the tables or of the history, goes into the stream
//    too, but starts it anew only in a chunk that holds sixteen of it.
// 4. Rule 3 holds for no node of the logs a history erases once no
//    session needs them (the in-file history's whole tree, the transaction
//    logs of a synchronised file's): they go with the rest, in one write,
//    and are freed again with the nodes the next commits write anew. Among
//    the changesets that a synchronised file keeps, each erased log left a
//    hole that only a log of the same size filled, and each change of
//    their size left the holes of the old one for good.
// 5. While a reader lags behind (more than one live snapshot), every node
//    of the history goes to the lowest chunk that fits first: its logs
//    outlive the commit's other nodes as long as the reader does.
// 6. Anything else, and a node rules 3 and 5 find no chunk for, takes the
//    region; else the chunk right after the last node placed, if it fits
//    from its first byte; else an exact fit or the smallest chunk at least
//    twice as big (one a little larger would leave a splinter too small to
//    be of use; in a commit that syncs, a node larger than a page takes one
//    with a page to spare), the first of equal ones; else new space at the
//    end.
// 7. The free lists and the top array go into one chunk reserved before the
//    free list is rebuilt, found as in rule 6, so that placing them changes
//    the list no more.
// 8. In a small commit that syncs, the data sync should write one run of
//    the file: a sync costs about one disk request per run, far more than
//    the bytes of a few pages more, and a one-row commit under an index of
//    ids wrote five pieces scattered over the file by rule 3. So where the
//    region's chunk holds the commit four times over, a piece of a page at
//    its front is set apart for the leaves of a search index, and the
//    region starts right after it; what the leaves leave of the piece is
//    written over with zeros (it is free space no snapshot reaches), so
//    that leaves and region go out as one run. At its front a leaf that
//    stays shortens a chunk that remains a region for many commits. Where
//    the chunk is tighter, or the piece full, rule 3 holds: a leaf lasts
//    for tens to hundreds of one-row commits, until a key falls into it
//    again, and put inside the region it cut that region in two, each
//    piece soon too small for the commits that take turns there; about
//    every other commit of keyed objects left one so, and a durable file
//    of them grew to three times its content.
// 9. In one small commit of two that does not sync, an unchanged node of
//    the tables that free space ends right before moves when its parent
//    is written anyway (a child of an inner node of a tree or an index;
//    one level further down, an index leaf's keys or a long-string leaf's
//    parts, for a few children a commit): if free space follows it too,
//    if the space before it is smaller than the node and than 4 KiB, or if
//    another free chunk is exactly its size. It goes as a node that lasts
//    (rule 3), into that chunk if there is one, and the space joins its
//    own once no snapshot reaches it. Lasting nodes stay put while those
//    around them come and go, and the pieces between them that no request
//    fits, or that only a node of one size fits, were entries of the free
//    list for good; the holes an index's leaves leave at random places
//    among them are seldom joined by a neighbour's, and a node of their
//    size filling one is an entry less. At most sixteen nodes of 4 KiB or
//    less a time, and never a value below a leaf of values. Nothing of a
//    history moves by this rule: its logs are erased soon, and what it
//    keeps lies side by side in the stream already (GroupWriter::write_group). A commit
//    that syncs moves nothing: each moved node would be one more run of
//    the file to sync (rule 8). Every commit of two: in one of eight, the
//    in-file history's list grew by two-thirds from 100,000 commits to
//    300,000, against under half; the filter and its lookups cost a tenth
//    of a commit's time.
// 10. Every 128 commits, one of them (small, not syncing) looks at the 16
//    shortest runs of nodes, of at most 64 KiB, that lie between two free
//    chunks, and empties up to four: it walks the columns of the tables it
//    changes and what a synchronised file's history keeps, which every
//    session reads anew after a commit, finds each node of a run and the
//    unchanged nodes above it, and writes them all anew (as lasting nodes,
//    each into a chunk it fills exactly if there is one), so that the run's
//    space joins the two chunks once no snapshot reaches it. Only a run
//    the nodes found fill exactly, one after the other, and only when that
//    takes entries off the free list: an ancestor written anew leaves a
//    hole of its own unless free space lies beside it. The holes an
//    index's leaves leave at random among lasting nodes, and the rests the
//    stream of changesets leaves where it moves on, were seldom joined by
//    anything: their number grew with the square root of the commits, and
//    every commit reads, sorts and writes them all. The walk reads every
//    node with refs of those trees: in a file larger than 16 MiB it comes
//    as many times more seldom, for as many times more runs, at most
//    512 KiB of them a commit. Damage it meets, or that would make a node
//    written anew name itself or a moved node twice, empties nothing.
//
// A plain value, held by the writer that chose it for one commit.
struct PlacementPolicy {
    // The part of the group being written: the tables, what the history
    // keeps, or the logs it erases once no session needs them (rule 4).
    enum class Part { tables, history, logs };

    bool small_commit = false; // rules 2 and 3
    bool reader_lags = false;  // rule 5
    bool syncs = false;        // rule 8

    // Whether a node of part goes to the lowest chunk that fits before
    // anywhere else; lasting: whether the tree walk said it lasts.
    bool lowest_first(Part part, bool lasting) const noexcept
    {
        if (part != Part::tables && reader_lags)
            return true;
        return lasting && small_commit && part != Part::logs;
    }

    // Whether a region is given a piece at its front for the leaves of a
    // search index (rule 8).
    bool leaves_before_region() const noexcept
    {
        return syncs && small_commit;
    }
    // Whether a node goes to that piece first, while the piece has room.
    bool before_region(_impl::ArrayWriterBase::Lasting why) const noexcept
    {
        return why == _impl::ArrayWriterBase::Lasting::index_leaf && leaves_before_region();
    }

};

// Lives for one commit of a session's group and runs only while the session
// holds the file's write lock, so one writer works on a file at a time. Never
// writes a byte that a snapshot still in use can reach: space freed by the
// commit of version v is reused only once no live snapshot older than v
// reaches it.
// One thread.
class GroupWriter : public _impl::ArrayWriterBase {
public:
    using version_type = uint64_t;

    // A chunk of the file: position, byte size, and the version whose commit
    // released it (0: free for everybody).
    struct FreeSpaceEntry {
        ref_type ref;
        size_t size;
        version_type released_at_version;
    };

    // Chunks in a vector that leaves the elements it adds uninitialised:
    // the free list is read whole on every commit into one sized at once
    // and filled through a pointer, which initialising would make a pass
    // of its own.
    template <class T>
    struct Uninitialised : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = Uninitialised<U>;
        };
        Uninitialised() noexcept = default;
        template <class U>
        Uninitialised(const Uninitialised<U>&) noexcept
        {
        }
        template <class U>
        void construct(U* p) noexcept
        {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args)
        {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Chunks = std::vector<FreeSpaceEntry, Uninitialised<FreeSpaceEntry>>;

    // A chunk of the size map: its size when it was added, and its index
    // among the chunks this commit may use (npos once a request took it
    // whole).
    struct SizeEntry {
        size_t size;
        size_t chunk;
    };

    // Windows are aligned to this and, where the file allows, at least as
    // large.
    static constexpr size_t window_alignment = 0x100000;
    static constexpr size_t max_windows = 16;

    // Gives the group's top array its free-list slots when it lacks them.
    GroupWriter(Group&, Durability = Durability::Full);
    ~GroupWriter() noexcept override;
    GroupWriter(const GroupWriter&) = delete;
    GroupWriter& operator=(const GroupWriter&) = delete;

    // current: the version being written; read_lock: the oldest version any
    // session may still read (read_lock <= current, which the session checks).
    void set_versions(version_type current, version_type read_lock) noexcept;
    // The version and top ref of every snapshot that sessions may still read,
    // oldest first. With them, a chunk released at a version newer than the
    // oldest is reused as soon as none of the snapshots that predate its
    // release reaches it; without them, only once every snapshot is newer.
    void set_live_snapshots(std::vector<std::pair<version_type, ref_type>> live);

    // Writes every changed node, the free lists and the top array; returns
    // the new top ref. Nothing is current until commit(). Throws
    // InvalidDatabase ("Tessel file decryption failed") rather than write
    // into a block of an encrypted file that did not decrypt.
    ref_type write_group();
    // After a failure before commit(): what the encrypted windows hold and
    // the staged nodes are dropped, not written back, and a file the commit
    // grew is cut back. Nothing reaches the file before write_group()'s
    // checks have all run, so a commit refused by them leaves every byte.
    // The writer's memory of the file is forgotten.
    void discard_unwritten() noexcept;

    // Called once the new snapshot is on disk, right before the selector
    // flips: from there on the header may name a snapshot its session has
    // not published yet.
    struct BeforeFlip {
        void (*call)(void* context) = nullptr;
        void* context = nullptr;
    };
    // Writes the new top ref into the header slot not in use, syncs (unless
    // syncing is off) and flips the selector. Whatever fails before the flip
    // leaves the previous snapshot current.
    void commit(ref_type new_top_ref);
    void commit(ref_type new_top_ref, BeforeFlip before_flip);
    // Whether commit() got as far as flipping the selector.
    bool header_flipped() const noexcept
    {
        return m_header_flipped;
    }

    // The size of the database file now: as the snapshot this commit starts
    // from found it, or as this commit grew it. Known without asking the
    // file system, which would mark the file's times as seen and so make
    // the next write change them, and the next sync write the inode.
    size_t get_file_size() const noexcept;

    // After write_group(): bytes of free chunks, and of those the bytes still
    // held back for older snapshots.
    uint64_t get_free_space_size() const noexcept
    {
        return m_free_space_size;
    }
    uint64_t get_locked_space_size() const noexcept
    {
        return m_locked_space_size;
    }

    ref_type write_array(const char* data, size_t size, uint32_t checksum) override;
    // How many unchanged nodes the commits of this process have moved to
    // join free space: for tests.
    static size_t nodes_moved() noexcept;
    bool would_move(ref_type ref) const override;
    void moved(ref_type ref) override;
    bool evacuated(ref_type ref) const override;
    bool forced(ref_type ref) const override;
    // How many runs between two free chunks the commits of this process
    // have emptied, all files together.
    static size_t runs_emptied() noexcept;
    ref_type write_lasting(const char* data, size_t size, uint32_t checksum, Lasting) override;
    bool only_appended_to() const noexcept override;
    void refuse_if_listed_free(ref_type ref) const override;
    // Whether the walk of this commit takes the node at ref for clear of
    // the listed chunks without a look (a parent the commits wrote, or a
    // child of one): for tests.
    bool known_clear(ref_type ref) const noexcept;
    void kept_children_tested(ref_type ref, ref_type original, const std::vector<ref_type>& removed,
                              const std::vector<ref_type>& added) override;
    // How many refs the commits of this process have looked up in a stored
    // free list past its map, all files together: for tests.
    static size_t listed_lookups() noexcept;
    // How many maps of a stored free list the commits of this process have
    // made from the list, rather than kept from the commit before: for
    // tests.
    static size_t listed_maps_made() noexcept;
    // How many commits of this process freed a node that a parent their
    // process wrote still named (two parents naming one node), and so
    // forgot every such parent: for tests.
    static size_t freed_children_met() noexcept;
    // How many commits of this process found a parent their process wrote
    // changed in the file since, and so forgot every such parent: for
    // tests.
    static size_t written_parents_changed() noexcept;

    // --- Exposed for tests ---

    // Says that every check of the commit has run (write_group() says so
    // itself): windows may then hand what they hold to the file to make
    // room, or to grow.
    void note_checked() noexcept
    {
        m_checked = true;
    }

    // The position of size free bytes (size a multiple of 8), taken from the
    // free chunks or from new space at the end of the file.
    size_t get_free_space(size_t size);
    // Reads the stored free list into the chunks this commit may use; the
    // first step of write_group().
    void read_in_freelist();
    // Picks a reusable chunk that can hold every node of a small commit as
    // the region they all go to, and the piece for index leaves before it;
    // the second step.
    void choose_region();
    // The chunks requests are served from, {size, position}, in the size
    // map's order: by size, equal sizes in the order they were added.
    std::vector<std::pair<size_t, ref_type>> get_size_map() const;
    const std::vector<FreeSpaceEntry>& get_locked_chunks() const noexcept
    {
        return m_not_free_in_file;
    }
    size_t num_windows() const noexcept
    {
        return m_map_windows.size();
    }
    // The base ref of each window, most recently used first.
    std::vector<ref_type> window_bases() const;
    // Makes [start, start + size) of the file writable through a window.
    char* map_for_write(ref_type start, size_t size);

private:
    [[noreturn]] void refuse_undecrypted() const;
    class MapWindow;

    Group& m_group;
    SlabAlloc& m_alloc;
    // What the commits of this file keep from one to the next
    // (group_writer_memory.hpp), held by the allocator.
    struct Memory;
    Memory& m_memory;
    static Memory& memory_of(SlabAlloc&);
    ArrayInteger m_free_positions; // top slot 3
    ArrayInteger m_free_lengths;   // top slot 4
    ArrayInteger m_free_versions;  // top slot 5
    version_type m_current_version = 0;
    version_type m_readlock_version = 0;
    const size_t m_alignment = window_alignment;
    uint64_t m_free_space_size = 0;
    uint64_t m_locked_space_size = 0;
    Durability m_durability;
    // Chunks released too recently to be reused; they travel unchanged from
    // free list to free list until every snapshot that reaches them is gone.
    std::vector<FreeSpaceEntry> m_not_free_in_file;
    // The chunks this commit may place nodes into. Read in position order,
    // touching ones merged; a request takes from the front of a chunk, so
    // they keep that order as they shrink (an emptied one stays, with size
    // 0). Once the size map is built, the chunks added after (the pieces
    // that splits cut off, new space at the end) follow the first
    // m_num_ordered in the order they were added.
    mutable Chunks m_reusable;
    mutable size_t m_num_ordered = 0;
    // The chunks of m_reusable by size; equal sizes keep the order in which
    // they were added, and a chunk that shrinks counts as added anew. Sorted
    // once, when a request first needs a search, instead of built chunk by
    // chunk on every commit: the free list of a long-lived file has hundreds
    // of chunks, a commit only takes from a few. Entries of emptied chunks
    // stay, skipped, so that the others do not move; a walk that steps over
    // more than m_max_emptied_steps of them drops them all first, or many
    // equal chunks taken one after the other would make every walk longer.
    mutable std::vector<SizeEntry> m_size_map;
    mutable bool m_size_map_built = false;
    mutable size_t m_max_emptied_steps = 0;
    // Where the next node goes first, so that the nodes of a commit lie side
    // by side: they then reach the disk in few writes, and when a later
    // commit frees them together they merge back into one chunk. Before the
    // size map is built, the index of the region in m_reusable; after, that
    // of the chunk right after the last node placed (npos: none).
    mutable size_t m_region = npos;
    // Where the section the region starts in ends.
    ref_type m_region_section_end = 0;
    mutable size_t m_cursor = npos;
    // The chunk set apart for index leaves right before the region (rule
    // 8), or npos; the leaves take it from its front.
    size_t m_leaf_piece = npos;
    static constexpr size_t leaf_piece_size = 0x1000;
    // A region's chunk that holds this many times what the commit wants
    // has room for the piece.
    static constexpr size_t leaf_piece_room = 4;
    // {version, top ref} of the snapshots sessions may read, oldest first.
    std::vector<std::pair<version_type, ref_type>> m_live;
    // Per snapshot of m_live, once a chunk asks: the ranges of the file it
    // does not reach (its free chunks, touching ones joined, and all past its
    // logical size), in position order.
    std::vector<std::vector<std::pair<ref_type, ref_type>>> m_unreached;
    // Most recently used first.
    std::vector<std::unique_ptr<MapWindow>> m_map_windows;
    bool m_header_flipped = false;
    // How this commit places its nodes, and which part of the group it is
    // writing.
    PlacementPolicy m_policy;
    // While the tree is written: the free space the commit found, locked
    // chunks included, merged where they touch, in position order; and
    // how many nodes, and bytes, the commit may still move to join it.
    std::vector<FreeSpaceEntry> m_holes;
    // How many free chunks there are of each size up to a moved node's
    // largest, by 8-byte unit: a node that one fills exactly can move there.
    mutable std::vector<uint16_t> m_exact_sizes;
    // The size of the node would_move last let move for such a chunk, which
    // place takes it to; 0 when none.
    mutable size_t m_move_to_exact = 0;
    Moves m_move_state;
    // The nodes of the run the commit empties, and the unchanged nodes
    // above them that it writes anew for that, in ref order; both empty
    // when the commit empties none (plan_evacuation).
    std::vector<ref_type> m_evacuated;
    std::vector<ref_type> m_forced;
    size_t m_moves_left = 0;
    size_t m_move_bytes_left = 0;
    PlacementPolicy::Part m_part = PlacementPolicy::Part::tables;
    // The nodes of the short-lived logs that this commit writes, by where
    // they are in memory, in address order: a synchronised file's history
    // keeps them in one slot of its root, beside the changesets it keeps.
    // The logs themselves are written from there; their parents, written
    // from copies, are not found, and go with the rest anyway.
    std::vector<const char*> m_short_lived;
    // A plain file takes the nodes through positioned writes instead of the
    // windows: a page written through a shared mapping costs a fault, and
    // the sync must then write-protect it again, which on many systems costs
    // far more than the write. Nodes are staged in memory and go out sorted,
    // so that neighbours share one write. An encrypted file uses the windows.
    const bool m_direct;
    struct StagedNode {
        ref_type pos;
        size_t size;
        // A node of the transaction, which stays where it is until the
        // commit is over, goes out from there, behind the marker; any other
        // node from a copy at offset in the writer memory's staging.
        const char* node;
        size_t offset;
    };
    std::vector<StagedNode> m_staged;
    size_t m_staged_bytes = 0;
    size_t m_file_size;
    // Whether every check of the commit has run; until then nothing reaches
    // the file: a plain file's nodes stay staged and its growth waits in
    // m_growth, an encrypted file's windows keep what they hold.
    bool m_checked = false;
    std::vector<std::pair<size_t, size_t>> m_growth;
    // Of an encrypted file this commit grew: its size before, to cut it
    // back to should the commit be refused.
    size_t m_size_before_growth = 0;
    // Grows a plain file as the commit's extensions asked, in their order.
    void grow_file();

    // Of an encrypted file: the space this commit may write as it found it,
    // the chunks it may use and all past the logical size, touching ones
    // joined, in position order. No snapshot reads a byte of it.
    std::vector<std::pair<ref_type, ref_type>> m_writable;
    void note_writable_space();
    // Whether [ref, ref + size) lies wholly in that space: a block there
    // that did not decrypt holds nothing anybody reads, and is written anew
    // whole; any other such block is refused.
    bool is_writable(ref_type ref, size_t size) const noexcept;

    // The stored free list as read, positions then lengths m_listed_stride
    // apart (in position order, which the read checks), and what the tree
    // walk knows of it (the parents the commits before wrote); none for a
    // list of the transaction's own. Valid until the list is rebuilt.
    const uint64_t* m_listed = nullptr;
    size_t m_num_listed = 0;
    size_t m_listed_stride = 0;
    // The rebuilt list's values as the rebuild laid them out, positions,
    // lengths and versions each `stride` apart: what the lists hold once
    // the reserved entry is set, kept whole for the next commit to compare.
    uint64_t* m_rebuilt = nullptr;
    size_t m_rebuilt_stride = 0;
    ListedFree m_listed_map;
    // What the commits before knew of the list, with the parents they
    // wrote, when the list is the one they wrote; emptied otherwise.
    struct ListedMap;
    ListedMap* m_kept_map = nullptr;
    // The transaction's copies, {copy, original}, by copy
    // (ListedFree::written_original).
    std::vector<std::pair<ref_type, ref_type>> m_copies;
    // A record a parent the commit wrote with every kept child tested:
    // where it was written, its original (or 0), how
    // many of the original's children it no longer holds, how many of its
    // own it adds (all of them without an original), the node_hash of its
    // bytes, then those refs.
    std::vector<ref_type> m_tested;
    // Takes the node at ref out of the written table, and its children
    // out of the count, reading them from the file.
    void forget_written(ref_type ref);
    void count_off_children(ref_type ref);
    // Puts the parents this commit wrote in the written table.
    void save_tested_parents();
    // Points m_listed_map at the parents the commits before wrote, emptied
    // first when the lists as read are not the ones the last commit of
    // this process wrote (reuse false).
    void prepare_listed_map(bool reuse);
    // Keeps the lists this commit wrote, and the parents it wrote in
    // place of their originals; called before a byte goes out.
    void save_listed_map();
    // Where this commit writes through an encrypted file's windows,
    // {position, size}; a plain file's nodes are staged (m_staged).
    std::vector<std::pair<ref_type, size_t>> m_written;
    // The bytes of the node this commit wrote last, when it was written at
    // ref; else null.
    const char* last_written(ref_type ref);
    // Refuses when a ref of the file in the top array lies in a listed
    // chunk.
    void refuse_top_in_listed_free() const;

    // Whether a live snapshot older than the chunk's release reaches a byte
    // of it.
    bool reached_by_live_snapshot(const FreeSpaceEntry& chunk);
    const std::vector<std::pair<ref_type, ref_type>>& unreached_by(size_t live_ndx);
    void build_size_map() const;
    // Functions that return a chunk return its index in m_reusable; npos
    // stands for none.
    size_t search_free_space_in_free_list(size_t size);
    size_t split_freelist_chunk(size_t chunk, ref_type split_pos);
    // Adds at least requested_size bytes to the end of the file; a commit
    // that fills them itself says so, and only what lies past them is
    // written out now.
    size_t extend_free_space(size_t requested_size, bool filled_by_commit = false);
    // Whether a chunk of chunk_size at start serves a request of size from
    // its first byte.
    bool fits_at_start(ref_type start, size_t chunk_size, size_t size) const noexcept;
    // Where the chunk's entry lies in the size map.
    size_t size_map_entry(size_t chunk) const noexcept;
    void drop_emptied_entries() const noexcept;
    // The chunk at the size map's entry ndx keeps [ref, ref + size) of its
    // space, size > 0, and moves behind the chunks of that size.
    void shrink_chunk(size_t ndx, ref_type ref, size_t size) noexcept;
    // A new chunk, behind the others of its size.
    size_t add_chunk(ref_type ref, size_t size);
    // Takes the chunk whole.
    void erase_chunk(size_t chunk) noexcept;
    // Takes size bytes from the front of the chunk. What is left counts as
    // added anew, and is where the next node goes first if rest_is_cursor.
    void take_from_chunk(size_t chunk, size_t size, bool rest_is_cursor) noexcept;
    // How many chunks the rebuilt free lists may have to hold beside the
    // locked and newly freed ones.
    size_t num_reusable_chunks() const noexcept;
    // The position of size bytes from the lowest chunk that serves them, or
    // with exact_first from the lowest they fill exactly if there is one;
    // 0 when none does.
    size_t take_lowest(size_t size, bool exact_first);
    // A chunk the stream of lasting nodes starts anew in, unless the node
    // fills one exactly, holds at least this much.
    static constexpr size_t min_stream_chunk = 0x4000;
    // Larger nodes are streamed only when they are values kept for good of
    // at most max_streamed_value bytes, and start a stream anew only in a
    // chunk that holds stream_run of them.
    static constexpr size_t max_streamed_size = min_stream_chunk / 16;
    static constexpr size_t max_streamed_value = min_stream_chunk;
    // What a large node of a commit that syncs leaves of a chunk at least
    // (search_free_space_in_free_list).
    static constexpr size_t sync_min_rest = 0x1000;
    // What a commit may move to join free space (prepare_moves): one commit
    // in move_period, a few nodes of a few KiB, for free space before them
    // smaller than max_splinter; and how many unchanged nodes the walk
    // reads below.
    static constexpr uint64_t move_period = 2;
    static constexpr size_t max_moves = 16;
    static constexpr size_t max_moved_node = 0x1000;
    static constexpr size_t max_move_bytes = max_moves * max_moved_node;
    static constexpr size_t max_looks = 64;
    static constexpr size_t max_splinter = 0x1000;
    // How runs are emptied (plan_evacuation): every evacuation_period
    // commits, up to runs_per_evacuation of the evacuation_candidates
    // shortest runs of at most max_evacuated_run bytes; in a file larger
    // than evacuation_scale_bytes, evacuation_spread times more seldom for
    // each such step past the first, for as many times more runs, at most
    // max_evacuated_bytes of them. A walk that goes deeper than
    // max_walk_depth meets damage; the last max_unmovable_runs runs where
    // something else lies are passed by.
    static constexpr uint64_t evacuation_period = 128;
    static constexpr size_t evacuation_candidates = 16;
    static constexpr size_t runs_per_evacuation = 4;
    static constexpr size_t max_evacuated_run = 0x10000;
    static constexpr size_t evacuation_scale_bytes = size_t(1) << 24;
    static constexpr size_t evacuation_spread = 4;
    static constexpr size_t max_evacuated_bytes = 0x80000;
    static constexpr size_t max_walk_depth = 64;
    static constexpr size_t max_unmovable_runs = 64;
    // Whether a lasting node that goes to the lowest chunk first goes into
    // the stream of rule 3 instead; the values of the tables only with
    // table_values, and no log a history erases.
    static bool streamed(PlacementPolicy::Part, size_t size, Lasting why, bool table_values, bool log) noexcept;
    // Whether the values of the tables go into that stream: where the
    // leaves of a search index have been put among them, or in a file
    // larger than values_stream_bytes.
    bool table_values_streamed();
    static constexpr size_t values_stream_bytes = size_t(1) << 23;
    // How many nodes a chunk that the stream starts anew in holds at least:
    // for a value of a table up to min_stream_chunk bytes, for a node
    // larger than max_streamed_size always (take_streamed).
    static constexpr size_t stream_run = 16;
    class LeafSizes;
    // How much a free chunk of a rest's size counts against the leaves that
    // asked for that size (chunk_with_wanted_rest).
    static constexpr long rest_weight = 16;
    // Counts of the free chunks by size, in 8-byte units, for
    // chunk_with_wanted_rest.
    std::vector<uint16_t> m_free_sizes;
    // The chunks whose rest a leaf asked for, by index, for the same.
    std::vector<size_t> m_rest_candidates;
    // Makes counts hold how many reusable chunks there are of each size up
    // to max_size, by 8-byte unit.
    void count_chunk_sizes(std::vector<uint16_t>& counts, size_t max_size) const;
    // The chunk an index leaf of size bytes that fills none exactly cuts so
    // that its rest is of a size the last leaves asked for and few free
    // chunks have, other than the one at the stream's end; npos when no
    // rest is.
    size_t chunk_with_wanted_rest(size_t size, const LeafSizes& asked, ref_type stream_end);
    // The reusable chunk that starts at ref, or npos.
    size_t find_reusable_at(ref_type ref) const noexcept;
    // Takes size bytes from the front of the chunk.
    void take_front(size_t chunk, size_t size) noexcept;
    // The position of a node written once and never again: right after
    // the last such node of the file, or where a new stream of them
    // starts; 0 when no chunk serves.
    size_t take_streamed(size_t size);
    PlacementPolicy choose_policy() const noexcept;
    // The position of a node of size bytes, by the policy's rules.
    size_t place(PlacementPolicy::Part, size_t size, bool lasting, Lasting why, bool log = false);
    // Whether the node at node is one of the logs a history erases once no
    // session needs them.
    bool is_log(const char* node) const noexcept;
    // Writes zeros over what the index leaves left of their piece, unless
    // the reserve at reserve_pos took it.
    void fill_leaf_piece(ref_type reserve_pos);
    // The most bytes the rebuilt free lists and the top array can take when
    // the commit knows of num_chunks chunks.
    size_t max_free_lists_size(size_t num_chunks) const noexcept;
    // Whether a request of size bytes is served from the region.
    bool fits_in_region(size_t size) const noexcept;
    // The reserve for the free lists and the top array: position and size of
    // a chunk of at least size bytes that stays among the free chunks.
    std::pair<ref_type, size_t> reserve_free_space(size_t size);
    // The chunk a request of size bytes is served from; it stays in the map.
    size_t find_chunk_for(size_t size);
    // Returns the index of the free-list entry at reserve_pos.
    size_t recreate_freelist(ref_type reserve_pos);
    // Lets the tree walk move unchanged nodes that free space ends before
    // (would_move), for the commit being written.
    void prepare_moves();
    // The free space of m_holes that ends right before ref, or end().
    std::vector<FreeSpaceEntry>::const_iterator hole_ending_at(ref_type ref) const;
    // Now and then chooses short runs of nodes between two of m_holes and,
    // when the commit can write every node of one elsewhere, lets the walk
    // do so: the two chunks join. Sets the filter's bits for those nodes.
    void plan_evacuation(uint64_t* filter, std::vector<size_t>& set_words);
    // Whether the nodes plan_evacuation chose are each written once: no node
    // written anew names itself or an ancestor (as parents, child first,
    // gives them) or a moved node that another names too.
    bool written_once(std::vector<std::pair<ref_type, ref_type>>& parents) const;
    // Makes the emptied list hold the count values; largest is the largest.
    void fill_free_list(ArrayInteger& list, const uint64_t* values, size_t count, int64_t largest);
    // A chunk of the rebuilt list starts at ref, before the end of the one
    // before it: the stored list overlaps a node the change freed. Refuses
    // the transaction as damaged.
    [[noreturn]] void report_overlap(ref_type prev_end, ref_type ref) const;
    // A stored chunk misaligned, outside the image or over the one before.
    [[noreturn]] void refuse_free_list(uint64_t ref, uint64_t size) const;
    // A stored chunk released, by its version, before the oldest live
    // snapshot, which reaches it all the same.
    [[noreturn]] void refuse_free_list_version(uint64_t ref, uint64_t version) const;
    // Refuses when a node the change freed overlaps a reusable chunk.
    void refuse_freed_over_free() const;
    // Whether the history discards each log once no session needs it, as
    // the in-file history does, rather than keeping it.
    bool logs_are_short_lived() const noexcept;
    // Adds the nodes of the subtree at ref that this commit writes to
    // m_short_lived.
    void collect_short_lived(ref_type ref);
    // The part of the group a node of size bytes is placed as; log, whether
    // it is one of the logs a history erases (is_log).
    PlacementPolicy::Part part_of(size_t size, bool log) const noexcept;
    ref_type write_at(size_t pos, const char* data, size_t size, uint32_t checksum);
    void write_array_at(MapWindow&, ref_type pos, const char* data, size_t size);
    // Writes (or stages) a node at pos: first_word, then data[4 .. size).
    void write_direct(ref_type pos, uint32_t first_word, const char* data, size_t size);
    void write_staged();
    void commit_direct(ref_type new_top_ref, bool sync, BeforeFlip before_flip);
    size_t logical_file_size() const noexcept;

    MapWindow& get_window(ref_type start, size_t size);
    // Writes back what the windows hold (encrypted windows keep it in private
    // memory until then) and, with sync, forces the file to disk once.
    void flush_all_windows(bool sync);
};

} // namespace tessel

#endif // TESSEL_GROUP_WRITER_HPP
