/*
 * Keeps a sync client's history inside the synchronised file: a log of transactions and a log of
 * sync changesets, which both end at the current version, beside progress numbers in tagged slots
 * of one root array. ensure_updated builds the accessors from the file and prepare_for_write
 * creates a missing history; ordinary writes need both, in that order. prepare_changeset appends
 * one entry to each log, and integrate_server_changesets merges and applies what the server sent
 * and commits it as one entry. Progress from the server trims the sync log. A write that fails
 * rolls back and clears m_updated, so members are read again.
 */
#include <tessel/noinst/client_history_impl.hpp>

#include <tessel/array_blob.hpp>
#include <tessel/column.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/noinst/object_id_history_state.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/instruction_applier.hpp>
#include <tessel/util/logger.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tessel {

namespace sync {

std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path, ClientHistoryConfig config)
{
    return std::make_unique<_impl::ClientHistoryImpl>(database_path, std::move(config));
}

} // namespace sync

namespace _impl {

namespace {

// Undoes tag() by shifting the low bit away: 11 gives 5. A slot still holding the plain 0 it was
// created with gives 0 as well, so a fresh root needs no tagged zeros.
uint64_t untag(int64_t v) noexcept
{
    return uint64_t(v) >> 1;
}

// Numbers share arrays with refs, and the low bit tells them apart: 5 is stored as 11, while a ref
// is even. Whoever stores a number in such an array has to pass it through here, or it could be
// followed as a ref.
int64_t tag(uint64_t v)
{
    // The shift drops the top bit, so a value of 2^63 or more would come back as another number.
    // Values from the server are checked by check_storable before they get this far.
    TESSEL_ASSERT(v < (1ULL << 63));
    return int64_t(v << 1 | 1);
}

// Takes the system clock in milliseconds since its own epoch and counts from s_timestamp_epoch_ms
// instead. prepare_changeset stamps local entries with it; entries from the server keep the
// timestamp they came with.
uint64_t now_since_2015_ms()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return uint64_t(ms) - ClientHistoryImpl::s_timestamp_epoch_ms;
}

// Long values are stored in chunks that fit any mapping section of the
// file past its first few MiB (as the in-file history does).
constexpr size_t chunk_limit = 0x40000 - 8;

// The byte count of a stored changeset. A long one lies in chunks, which
// only the chunk-aware reader sees whole.
size_t stored_size(const ChunkedBinaryColumn& column, size_t row) noexcept
{
    return ChunkedBinaryData(column, row).size();
}

// Stores a null value as an empty, non-null one. The reciprocal transforms must not be appended
// through here, since a null there has a meaning of its own (see get_reciprocal_transform).
void add_binary(ChunkedBinaryColumn& column, BinaryData value)
{
    static const char empty = 0;
    if (value.is_null())
        value = BinaryData(&empty, 0);
    // The limit holds while the scope lives, so it has to be in place before the add. Each write
    // to a binary column in this code opens such a scope first.
    ArrayBlob::ChunkLimitScope scope(chunk_limit);
    column.add(value);
}

// A schema-versions array holding what `record` appends to it.
template <class Record>
ref_type make_schema_versions(Allocator& a, Record&& record)
{
    // Builds the four parallel parts, lets `record` append the first entry, and hands the ref to
    // the caller, who must link it into a parent or destroy it. The guard frees the array and the
    // parts linked to it if `record` throws.
    Array schema_versions(a);
    schema_versions.create(Array::type_HasRefs);
    DeepDestroyGuard guard(schema_versions);
    // The order of the types is the order of the slots that record_schema_version opens: versions,
    // libraries, snapshots, times. The second holds refs because each library version is an array
    // of characters.
    const Array::Type types[ClientHistoryImpl::s_schema_versions_size] = {
        Array::type_Normal, Array::type_HasRefs, Array::type_Normal, Array::type_Normal};
    for (Array::Type type : types) {
        Array part(a);
        part.create(type);
        schema_versions.add(int64_t(part.get_ref()));
    }
    record(schema_versions);
    guard.release();
    return schema_versions.get_ref();
}

// A read of the history's snapshot by a call that hands what it read on (to
// the server, the session, a caller). A read over damage hands out a
// stand-in (an empty changeset, a 0) and marks, and the end of the read
// forgets the mark: the call asks it before anything leaves. The read ends
// either way.
class HandingRead {
public:
    explicit HandingRead(SharedGroup& sg)
        : m_sg(sg)
    {
        sg.begin_read();
    }
    ~HandingRead()
    {
        m_sg.end_read();
    }
    // A copy would end the same read a second time in its destructor.
    HandingRead(const HandingRead&) = delete;
    HandingRead& operator=(const HandingRead&) = delete;

    Replication::version_type version() const noexcept
    {
        return m_sg.get_version_of_current_transaction().version;
    }
    // InvalidDatabase naming the file when the read met damage.
    void refuse_damage_met() const
    {
        m_sg.report_damage_met();
    }

private:
    SharedGroup& m_sg;
};

} // namespace

// A config without a cooker is allowed and means that no cooked history is kept;
// check_changeset_cooker compares that choice with what the file holds.
ClientHistoryImpl::ClientHistoryImpl(const std::string& database_path, sync::ClientHistoryConfig config)
    : sync::ClientHistory(database_path)
    , m_is_sync_agent(config.is_sync_agent)
    , m_changeset_cooker(std::move(config.changeset_cooker))
{
}

ClientHistoryImpl::~ClientHistoryImpl() noexcept = default;

Group& ClientHistoryImpl::group() const noexcept
{
    TESSEL_ASSERT(m_sg);
    return SharedGroupFriend::get_group(*m_sg);
}

Allocator& ClientHistoryImpl::alloc() const noexcept
{
    return GroupFriend::get_alloc(group());
}

void ClientHistoryImpl::bind_session(SharedGroup& sg)
{
    initialize(sg);
}

// Remembers the version the transaction starts from. Calls that get no version of their own, such
// as allocate_object_id and set_sync_progress, pass it to ensure_updated, and prepare_for_write
// makes it the base of a new history.
void ClientHistoryImpl::start_transaction(TransactionKind kind, version_type current_version)
{
    m_current_version = current_version;
    sync::ClientHistory::start_transaction(kind, current_version);
}

void ClientHistoryImpl::finalize_commit() noexcept
{
    sync::ClientHistory::finalize_commit();
}

// Reads the history from the file unless the members are already current. The version has to be
// that of the open transaction, since the base versions are worked out from it. The flag is set
// last, so a read that throws is tried again on the next call; rollbacks and the schema upgrade
// clear it.
void ClientHistoryImpl::ensure_updated(version_type version)
{
    if (!m_updated) {
        update_from_parent(version);
        m_updated = true;
    }
}

// Drops the accessors and the cooked history's counters. The log sizes, base versions, file
// identity and m_updated keep their values, so a caller has to set them itself, as
// update_from_ref_and_version does.
void ClientHistoryImpl::detach() noexcept
{
    m_ct_history.reset();
    m_changesets.reset();
    m_reciprocal_transforms.reset();
    m_remote_versions.reset();
    m_origin_file_idents.reset();
    m_origin_timestamps.reset();
    m_object_id_history_state.reset();
    m_ch_changesets.reset();
    m_ch_server_versions.reset();
    m_ch_base_index = 0;
    m_ch_base_server_version = 0;
    m_cooked_history_size = 0;
    // Goes last because the columns reset above have arrays in here as their parents.
    m_arrays.reset();
}

void ClientHistoryImpl::update_from_parent(version_type version)
{
    const Array& top = GroupFriend::get_top_array(group());
    ref_type ref = 0;
    if (top.is_attached() && top.size() > 7)
        ref = top.checked_ref(8);
    update_from_ref_and_version(ref, version);
}

void ClientHistoryImpl::update_from_ref_and_version(ref_type root_ref, version_type version)
{
    // No history yet: both logs are empty and start at the given version, so that base plus size
    // equals the version here too. With version 4, both bases are 4 and the first commit becomes
    // version 5.
    if (root_ref == 0) {
        detach();
        m_ct_history_base_version = version;
        m_sync_history_base_version = version;
        m_ct_history_size = 0;
        m_sync_history_size = 0;
        m_client_file_ident = 0;
        m_progress_download = {};
        return;
    }
    // The accessors are made afresh: cheap beside a transaction, and no
    // accessor can then lag behind its parent.
    detach();
    Allocator& a = alloc();
    auto arrays = std::make_unique<Arrays>(a);
    arrays->root.init_from_ref(root_ref);
    // With a parent set, a write that moves an array to a new ref can record that ref one level
    // up. The same holds for each column below, whose parent is the root in `arrays`; that is why
    // the arrays live on the heap and keep their address when m_arrays takes them over.
    arrays->root.set_parent(&GroupFriend::get_top_array(group()), 8);
    if (arrays->root.size() != s_root_size)
        throw std::runtime_error("Unexpected size of history root array");
    Array& root = arrays->root;
    auto binary = [&](size_t slot, bool nullable) {
        auto c = std::make_unique<ChunkedBinaryColumn>(a, root.checked_ref(slot), nullable);
        c->set_parent(&root, slot);
        return c;
    };
    auto integers = [&](size_t slot) {
        auto c = std::make_unique<IntegerColumn>(a, root.checked_ref(slot));
        c->set_parent(&root, slot);
        return c;
    };
    // Of the binary columns just this group's third one is nullable, because a null reciprocal
    // transform means that none has been stored.
    m_ct_history = binary(s_ct_history_iip, false);
    m_changesets = binary(s_changesets_iip, false);
    m_reciprocal_transforms = binary(s_reciprocal_transforms_iip, true);
    m_remote_versions = integers(s_remote_versions_iip);
    m_origin_file_idents = integers(s_origin_file_idents_iip);
    m_origin_timestamps = integers(s_origin_timestamps_iip);
    m_object_id_history_state = std::make_unique<ObjectIDHistoryState>(a);
    m_object_id_history_state->set_parent(&root, s_object_id_history_state_iip);
    m_object_id_history_state->update_from_parent();
    // The accessors point to the root inside this object. Moving the unique_ptr leaves the object
    // where it is, and get_root_slot below needs m_arrays to be set, as it returns 0 without it.
    m_arrays = std::move(arrays);

    m_ct_history_size = m_ct_history->size();
    // Each log ends at the current version, so its base is the version minus its size: at version
    // 10, with 3 transaction logs and 6 sync entries, the bases are 7 and 4. The two logs are
    // trimmed for different reasons and so may differ in length.
    m_ct_history_base_version = version - m_ct_history_size;
    m_sync_history_size = m_changesets->size();
    m_sync_history_base_version = version - m_sync_history_size;
    // The five sync columns are parallel: row i of each describes the same entry. Code that
    // appends or erases has to touch all five, or these checks fail at the next load.
    TESSEL_ASSERT(m_reciprocal_transforms->size() == m_sync_history_size);
    TESSEL_ASSERT(m_remote_versions->size() == m_sync_history_size);
    TESSEL_ASSERT(m_origin_file_idents->size() == m_sync_history_size);
    TESSEL_ASSERT(m_origin_timestamps->size() == m_sync_history_size);
    m_client_file_ident = get_root_slot(s_client_file_ident_iip);
    m_progress_download.server_version = get_root_slot(s_progress_download_server_version_iip);
    m_progress_download.last_integrated_client_version = get_root_slot(s_progress_download_client_version_iip);
    update_cooked_history_from_parent();
}

// Opens the optional cooked history below the root. A ref of 0 means the file has none; the
// detached array then tells the other methods so, and the counters return to 0. It runs after
// m_arrays is set, and again when ensure_cooked_history_exists has just created the array.
void ClientHistoryImpl::update_cooked_history_from_parent()
{
    Array& root = m_arrays->root;
    Array& cooked = m_arrays->cooked_history;
    const ref_type ref = root.checked_ref(s_cooked_history_iip);
    if (ref == 0) {
        m_ch_changesets.reset();
        m_ch_server_versions.reset();
        cooked.detach();
        m_ch_base_index = 0;
        m_ch_base_server_version = 0;
        m_cooked_history_size = 0;
        return;
    }
    Allocator& a = alloc();
    cooked.init_from_ref(ref);
    cooked.set_parent(&root, s_cooked_history_iip);
    if (cooked.size() != s_cooked_history_size)
        throw std::runtime_error("Unexpected size of `cooked_history` array");
    m_ch_changesets = std::make_unique<ChunkedBinaryColumn>(a, cooked.checked_ref(s_ch_changesets_iip), false);
    m_ch_changesets->set_parent(&cooked, s_ch_changesets_iip);
    m_ch_server_versions = std::make_unique<IntegerColumn>(a, cooked.checked_ref(s_ch_server_versions_iip));
    m_ch_server_versions->set_parent(&cooked, s_ch_server_versions_iip);
    // m_ch_base_index counts the cooked changesets consumed and erased so far, so row 0 of the
    // columns has this index. With base 10 and 4 rows, the stored ones are 10 to 13.
    m_ch_base_index = std::int_fast64_t(untag(cooked.get(s_ch_base_index_iip)));
    m_ch_base_server_version = untag(cooked.get(s_ch_base_server_version_iip));
    m_cooked_history_size = m_ch_changesets->size();
}

// A file without history reads as 0 in every slot, which lets get_status and the byte counters
// answer before the first write.
uint64_t ClientHistoryImpl::get_root_slot(size_t slot) const noexcept
{
    if (!m_arrays)
        return 0;
    return untag(m_arrays->root.get(slot));
}

void ClientHistoryImpl::set_root_slot(size_t slot, uint64_t value)
{
    TESSEL_ASSERT(m_arrays);
    m_arrays->root.set(slot, tag(value));
}

// Makes sure a history root exists, and needs ensure_updated to have run in the same transaction.
// With a history present it just checks the accessors; otherwise it builds an empty root, links it
// into the group and loads it like any other.
void ClientHistoryImpl::prepare_for_write()
{
    if (m_arrays) {
        TESSEL_ASSERT(m_ct_history);
        TESSEL_ASSERT(m_changesets);
        TESSEL_ASSERT(m_reciprocal_transforms);
        TESSEL_ASSERT(m_remote_versions);
        TESSEL_ASSERT(m_origin_file_idents);
        TESSEL_ASSERT(m_origin_timestamps);
        TESSEL_ASSERT(m_object_id_history_state);
        TESSEL_ASSERT(m_arrays->root.size() == s_root_size);
        return;
    }
    // These hold after update_from_ref_and_version has seen ref 0. A failure here means that the
    // members describe a history which the file does not have.
    TESSEL_ASSERT(m_ct_history_size == 0);
    TESSEL_ASSERT(m_sync_history_size == 0);
    TESSEL_ASSERT(m_client_file_ident == 0);
    TESSEL_ASSERT(m_ch_base_index == 0);
    TESSEL_ASSERT(m_ch_base_server_version == 0);
    TESSEL_ASSERT(m_cooked_history_size == 0);
    TESSEL_ASSERT(!m_ch_changesets);
    TESSEL_ASSERT(!m_ch_server_versions);

    Allocator& a = alloc();
    Array root(a);
    root.create(Array::type_HasRefs);
    DeepDestroyGuard root_guard(root);
    // Slots have to exist before they can be set. A plain 0 serves both kinds: as a ref it means
    // absent, which is how the cooked history starts, and as a number untag() gives 0.
    for (size_t i = 0; i < s_root_size; ++i)
        root.add(0);
    root.set_as_ref(s_ct_history_iip, ChunkedBinaryColumn::create(a, 0, false));
    root.set_as_ref(s_changesets_iip, ChunkedBinaryColumn::create(a, 0, false));
    root.set_as_ref(s_reciprocal_transforms_iip, ChunkedBinaryColumn::create(a, 0, true));
    root.set_as_ref(s_remote_versions_iip, IntegerColumn::create(a));
    root.set_as_ref(s_origin_file_idents_iip, IntegerColumn::create(a));
    root.set_as_ref(s_origin_timestamps_iip, IntegerColumn::create(a));
    root.set_as_ref(s_object_id_history_state_iip, ObjectIDHistoryState::create_empty(a).get_ref());
    root.set_as_ref(s_schema_versions_iip, make_schema_versions(a, [&](Array& schema_versions) {
                        record_current_schema_version(schema_versions, m_current_version);
                    }));
    group().prepare_history_slots(root, hist_ClientSync, sync::get_client_history_schema_version());
    // The group takes over the root at this point. The guard is released after it, so that an
    // exception up to here frees the new arrays and one later does not free what the group refers
    // to.
    GroupFriend::get_top_array(group()).set_as_ref(8, root.get_ref());
    root_guard.release();
    // Both logs are empty, so both bases become m_current_version, the version that the current
    // write builds on.
    update_from_ref_and_version(root.get_ref(), m_current_version);
}

void ClientHistoryImpl::record_current_schema_version(Array& schema_versions, version_type snapshot_version)
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    record_schema_version(schema_versions, sync::get_client_history_schema_version(), "4.9.5", snapshot_version,
                          int64_t(now.count()));
}

// Appends one record, spread over four parallel arrays. A null library version is stored as ref 0,
// which the upgrade uses for the old schema because the file does not say which library wrote it.
void ClientHistoryImpl::record_schema_version(Array& schema_versions, int schema_version,
                                              const char* library_version, version_type snapshot_version,
                                              int64_t time)
{
    TESSEL_ASSERT(schema_versions.size() == s_schema_versions_size);
    Allocator& a = schema_versions.get_alloc();
    // The parent is set before the part is opened, so that an add which moves the part updates its
    // slot in schema_versions.
    auto part = [&](size_t slot, Array& out) {
        out.set_parent(&schema_versions, slot);
        out.init_from_parent();
    };
    Array versions(a), libraries(a), snapshots(a), times(a);
    part(0, versions);
    part(1, libraries);
    part(2, snapshots);
    part(3, times);
    versions.add(schema_version);
    if (library_version) {
        Array text(a);
        text.create(Array::type_Normal);
        DeepDestroyGuard guard(text);
        // The text is kept as one array element per character, without an end mark; the array's
        // size gives the length.
        for (char c : std::string_view(library_version))
            text.add(c);
        libraries.add(int64_t(text.get_ref()));
        // Released after the add, when the ref is held by `libraries`. An add that throws leaves
        // the guard to free the text.
        guard.release();
    }
    else {
        libraries.add(0);
    }
    snapshots.add(int64_t(snapshot_version));
    times.add(time);
}

// Tells whether the file was once kept in an older schema, by searching all its records.
// ensure_cooked_history_exists asks it with 2, which is true for files that came through the
// upgrade from schema 1.
bool ClientHistoryImpl::has_schema_version_below(int version) const
{
    TESSEL_ASSERT(m_arrays);
    Allocator& a = alloc();
    Array schema_versions(a);
    schema_versions.init_from_ref(m_arrays->root.checked_ref(s_schema_versions_iip));
    Array versions(a);
    versions.init_from_ref(schema_versions.checked_ref(0));
    for (size_t i = 0; i < versions.size(); ++i) {
        if (versions.get(i) < version)
            return true;
    }
    return false;
}

// The first history schema kept 23 slots in another order, the cooked
// changesets directly in the root and no schema records.
void ClientHistoryImpl::upgrade_history_schema(int stored_schema_version)
{
    TESSEL_ASSERT(stored_schema_version < sync::get_client_history_schema_version());
    TESSEL_ASSERT(stored_schema_version >= 1);
    Group& g = group();
    Allocator& a = alloc();
    Array& top = GroupFriend::get_top_array(g);
    TESSEL_ASSERT(top.size() >= 10);
    const ref_type root_ref = top.checked_ref(8);
    TESSEL_ASSERT(root_ref != 0);
    Array root(a);
    root.init_from_ref(root_ref);
    g.prepare_history_slots(root, hist_ClientSync, stored_schema_version);
    constexpr size_t old_root_size = 23;
    if (root.size() != old_root_size)
        throw std::runtime_error("Unexpected size of history root array");
    // The root is rewritten in place and the new order overlaps the old one, so all old values are
    // copied out first. From here on the old layout is read from this copy, not from the root.
    int64_t old[old_root_size];
    for (size_t i = 0; i < old_root_size; ++i)
        old[i] = root.get(i);
    // The refs the old root held, through the read layer.
    auto old_ref = [&](size_t i) { return Array::checked_child_ref(a, root_ref, StoredRef(uint64_t(old[i]))); };

    // The server version the upload last integrated is now kept; it is the
    // remote version of the entry the upload reached.
    uint64_t upload_server_version = 0;
    {
        // The row of a version is version - base - 1. With 5 entries at current version 15 the
        // base is 10, so an upload that reached 13 takes row 2. A version at or before the base,
        // or past the last entry, has no row, and the result stays 0.
        const uint64_t upload_client_version = untag(old[9]);
        const ref_type remote_versions_ref = old_ref(2);
        const size_t n = remote_versions_ref ? IntegerColumn::size_from_ref(remote_versions_ref, a) : 0;
        const version_type base = m_current_version - n;
        if (upload_client_version > base && upload_client_version - base - 1 < n)
            upload_server_version =
                uint64_t(IntegerColumn(a, remote_versions_ref).get(size_t(upload_client_version - base - 1)));
    }
    // New slot i takes old slot from[i]: slot 0 gets old slot 21, slot 3 gets old slot 7. The loop
    // ends before the cooked history's slot, which is filled separately below, as are the slots
    // after it.
    static constexpr size_t from[21] = {21, 11, 12, 7, 8, 5, 6, 9, 10, 14, 15, 16, 17, 0, 1, 2, 3, 4, 22, 0, 0};
    for (size_t i = 0; i < s_cooked_history_iip; ++i)
        root.set(i, old[from[i]]);
    // Has to follow the loop, which put another old value into this slot.
    root.set(s_progress_upload_server_version_iip, tag(upload_server_version));

    root.set(s_cooked_history_iip, 0);
    // The old schema is recorded first, with no library, snapshot or time. That record is what
    // later lets has_schema_version_below(2) say that this file came from the first schema.
    root.set_as_ref(s_schema_versions_iip, make_schema_versions(a, [&](Array& schema_versions) {
                        record_schema_version(schema_versions, stored_schema_version, nullptr, 0, 0);
                    }));
    root.truncate(s_root_size);
    // The value the first schema kept in slot 13 has no use any more.
    if (old[13] != 0 && (old[13] & 1) == 0)
        Array::destroy_deep(old_ref(13), a);

    // Cooked changesets made before the upgrade carry no server version.
    const uint64_t base_index = untag(old[19]);
    const uint64_t progress = untag(old[20]);
    ref_type cooked_changesets = old_ref(18);
    // A cooked history is made if the old file shows any trace of one: consumed changesets,
    // progress within one, or stored ones. With none of these the slot keeps 0, and the file
    // counts as one without a cooker.
    if (base_index != 0 || progress != 0 || cooked_changesets != 0) {
        if (cooked_changesets == 0)
            cooked_changesets = ChunkedBinaryColumn::create(a, 0, false);
        const size_t n = ChunkedBinaryColumn(a, cooked_changesets, false).size();
        Array cooked(a);
        cooked.create(Array::type_HasRefs);
        DeepDestroyGuard guard(cooked);
        // The adds fill the slots in order, so their order has to match the s_ch_ indexes that
        // update_cooked_history_from_parent reads.
        cooked.add(tag(base_index));
        cooked.add(tag(progress));
        cooked.add(tag(untag(old[5])));
        cooked.add(int64_t(cooked_changesets));
        // One 0 per changeset keeps the two cooked columns equally long. Readers take 0 as an
        // unknown server version: get_cooked_status stops its walk there, and
        // update_cooked_progress leaves the base server version as it was.
        cooked.add(int64_t(IntegerColumn::create(a, Array::type_Normal, n, 0)));
        guard.release();
        root.set_as_ref(s_cooked_history_iip, cooked.get_ref());
    }

    top.set(9, tag(uint64_t(sync::get_client_history_schema_version())));
    g.prepare_history_slots(root, hist_ClientSync, sync::get_client_history_schema_version());
    top.set_as_ref(8, root.get_ref());
    // Opened through the root's slot, so that the record added next can move the array and still
    // be found. After this the file holds two schema records, the old one and the current one.
    Array records(a);
    records.set_parent(&root, s_schema_versions_iip);
    records.init_from_parent();
    record_current_schema_version(records, m_current_version);
    // Accessors and counters loaded earlier would describe the old layout; the next ensure_updated
    // reads the new one.
    m_updated = false;
}

// Adds one entry for the commit in progress to both logs and returns the version it will have. The
// transaction log is stored as given; the sync changeset comes from one of three places: the
// server changesets just applied, a client reset, or the instructions recorded during this
// transaction.
Replication::version_type ClientHistoryImpl::prepare_changeset(const char* data, size_t size,
                                                               version_type current_version)
{
    ensure_updated(current_version);
    prepare_for_write();
    TESSEL_ASSERT(m_ct_history->size() == m_ct_history_size);
    TESSEL_ASSERT(m_changesets->size() == m_sync_history_size);

    add_binary(*m_ct_history, BinaryData(data, size));
    ++m_ct_history_size;

    const auto& instructions = get_instruction_encoder().buffer();
    BinaryData changeset(instructions.data(), instructions.size());
    uint64_t timestamp = now_since_2015_ms();
    uint64_t origin = 0;
    // A local entry notes the server version integrated so far. find_sync_history_entry hands it
    // on, and the upload reports it with the changeset.
    uint64_t remote_version = m_progress_download.server_version;
    if (m_changeset_from_server) {
        TESSEL_ASSERT(!m_client_reset_changeset);
        // Server changesets are applied under a ShortCircuitScope, so nothing may have been
        // recorded meanwhile. Instructions found here would be dropped, as the changeset is
        // replaced on the next line.
        TESSEL_ASSERT(instructions.size() == 0);
        changeset = BinaryData(m_last_integrated_changesets.data(), m_last_integrated_changesets.size());
        timestamp = m_changeset_from_server->origin_timestamp;
        origin = m_changeset_from_server->origin_file_ident;
        remote_version = m_changeset_from_server->remote_version;
    }
    else {
        if (m_client_reset_changeset)
            changeset = BinaryData(m_client_reset_changeset->data(), m_client_reset_changeset->size());
        // Counts the bytes of local changesets alone. An entry from the server has an origin other
        // than 0 and is not uploaded, so it must not raise the count.
        set_root_slot(s_progress_uploadable_bytes_iip,
                      get_root_slot(s_progress_uploadable_bytes_iip) + changeset.size());
    }

    TESSEL_ASSERT(m_reciprocal_transforms->size() == m_sync_history_size);
    TESSEL_ASSERT(m_remote_versions->size() == m_sync_history_size);
    TESSEL_ASSERT(m_origin_file_idents->size() == m_sync_history_size);
    TESSEL_ASSERT(m_origin_timestamps->size() == m_sync_history_size);
    add_binary(*m_changesets, changeset);
    {
        ArrayBlob::ChunkLimitScope scope(chunk_limit);
        // Null marks an entry without a reciprocal transform; get_reciprocal_transform then falls
        // back on the changeset itself. An empty value would say that the transform leaves
        // nothing.
        m_reciprocal_transforms->add(BinaryData());
    }
    m_remote_versions->add(int64_t(remote_version));
    m_origin_file_idents->add(int64_t(origin));
    m_origin_timestamps->add(int64_t(timestamp));
    ++m_sync_history_size;
    // The reset changeset stands in for one commit. It is dropped once stored, so that the next
    // local commit uses its own instructions again.
    if (!m_changeset_from_server)
        m_client_reset_changeset = util::none;

    // Both logs grew by one and must agree on the result: with bases 7 and 4 and sizes now 4 and
    // 7, both give version 11.
    const version_type new_version = m_ct_history_base_version + m_ct_history_size;
    TESSEL_ASSERT(new_version == m_sync_history_base_version + m_sync_history_size);
    return new_version;
}

// Without this the next local commit would be stored as another copy of the server's changesets,
// and integrate_server_changesets would fail its check that none is pending.
void ClientHistoryImpl::finalize_changeset() noexcept
{
    m_changeset_from_server = util::none;
}

namespace {

// Calls `visit(id, context)` for every object identity a changeset names,
// with the context `context_of(class name)` gives for the class the identity
// belongs to: the selected class, the class a link names, or the class the
// selected list links to (a default context where there is none).
template <class Context, class ContextOf, class Visit>
void for_each_object_id(sync::Changeset& changeset, ContextOf&& context_of, Visit&& visit)
{
    auto visit_link = [&](sync::Instruction::Payload& payload, const Context& context) {
        if (payload.type == type_Link)
            visit(payload.data.link.target, context);
    };
    using T = sync::Instruction::Type;
    // Instructions depend on the selections before them, so both contexts carry over from one
    // instruction to the next. A new SelectTable clears the list's target, which belonged to a
    // field of the previous class.
    Context selected, list_target;
    for (auto& slot : changeset.slots()) {
        for (size_t k = 0; k < slot.size(); ++k) {
            sync::Instruction& instr = slot.at(k);
            switch (instr.type) {
                case T::SelectTable:
                    selected = context_of(instr.data.select_table.table);
                    list_target = Context();
                    break;
                case T::SelectField: {
                    auto& sf = instr.data.select_field;
                    visit(sf.object, selected);
                    list_target =
                        sf.link_target_table == sync::InternString::npos ? Context() : context_of(sf.link_target_table);
                    break;
                }
                case T::CreateObject: visit(instr.data.create_object.object, selected); break;
                case T::EraseObject: visit(instr.data.erase_object.object, selected); break;
                case T::Set: {
                    auto& set = instr.data.set;
                    visit(set.object, selected);
                    // A Set names the class its link goes to, so the context comes from the
                    // payload here. The array instructions do not, and use the target given by the
                    // last SelectField.
                    if (set.payload.type == type_Link)
                        visit(set.payload.data.link.target, context_of(set.payload.data.link.target_table));
                    break;
                }
                case T::AddInteger: visit(instr.data.add_integer.object, selected); break;
                case T::InsertSubstring: visit(instr.data.insert_substring.object, selected); break;
                case T::EraseSubstring: visit(instr.data.erase_substring.object, selected); break;
                case T::ArraySet: visit_link(instr.data.array_set.payload, list_target); break;
                case T::ArrayInsert: visit_link(instr.data.array_insert.payload, list_target); break;
                default: break;
            }
        }
    }
}

// A link's target is looked up in the substitutions of the class it links
// to (named by the link, or by the list's SelectField), not in those of the
// class the instruction selects, where the same old identity may name
// another object.
void substitute_object_ids(sync::Changeset& changeset, const sync::ObjectIDSubstitutions& substitutions)
{
    using Pair = std::pair<sync::ObjectID, sync::ObjectID>;
    struct Run {
        const Pair* begin = nullptr;
        const Pair* end = nullptr;
    };
    // Finds a class's pairs in one shared vector. `tables` is sorted by class, and each entry
    // holds the end of its run, which starts where the previous one ends: with entries (3, 2) and
    // (7, 5), class 3 has pairs 0 and 1, class 7 has pairs 2 to 4. An unknown class or an empty
    // run gives two null pointers, which the search below treats as an empty range.
    auto run_of = [&](sync::InternString table) {
        const auto& tables = substitutions.tables;
        auto it = std::lower_bound(tables.begin(), tables.end(), table.value,
                                   [](const auto& entry, uint32_t key) { return entry.first < key; });
        if (it == tables.end() || it->first != table.value)
            return Run{};
        const size_t begin = it == tables.begin() ? 0 : std::prev(it)->second;
        const size_t end = std::min(it->second, substitutions.pairs.size());
        if (begin >= end)
            return Run{};
        return Run{substitutions.pairs.data() + begin, substitutions.pairs.data() + end};
    };
    // A binary search, so each run must be sorted by old identity. An identity without a pair
    // stays as it is.
    auto substitute = [](sync::ObjectID& id, Run run) {
        auto it = std::lower_bound(run.begin, run.end, id,
                                   [](const Pair& p, const sync::ObjectID& old) { return p.first < old; });
        if (it != run.end && it->first == id)
            id = it->second;
    };
    for_each_object_id<Run>(changeset, run_of, substitute);
}

// Restores the replication's short circuit on every exit.
class ShortCircuitScope {
public:
    explicit ShortCircuitScope(sync::InstructionReplication& repl) noexcept
        : m_repl(repl)
        , m_previous(repl.is_short_circuited())
    {
        // The previous state is saved and put back instead of switching it off, so that a scope
        // opened inside another does not end the outer one early.
        m_repl.set_short_circuit(true);
    }
    ~ShortCircuitScope()
    {
        m_repl.set_short_circuit(m_previous);
    }

private:
    sync::InstructionReplication& m_repl;
    bool m_previous;
};

} // namespace

namespace {

// Objects keep the identity squeezed into 32 bits.
void check_client_file_ident(uint64_t ident)
{
    // 0 is what the file holds before the server has assigned an identity, so it cannot be
    // accepted as one.
    if (ident == 0 || ident > 0xFFFFFFFF)
        throw std::out_of_range("Client file identity out of range");
}

// The root keeps numbers tagged, in 63 bits: a value from the server that
// does not fit (a negative salt among them) is refused before anything is
// stored.
void check_storable(uint64_t value, const char* what)
{
    if (value >= (uint64_t(1) << 63))
        throw std::out_of_range(std::string(what) + " out of range");
}

// Checks all values together, before update_sync_progress writes the first slot, so a progress
// with one bad number leaves the others unstored.
void check_storable(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes)
{
    check_storable(progress.latest_server_version.version, "Server version");
    check_storable(uint64_t(progress.latest_server_version.salt), "Server version salt");
    check_storable(progress.download.server_version, "Server version");
    check_storable(progress.download.last_integrated_client_version, "Client version");
    check_storable(progress.upload.client_version, "Client version");
    check_storable(progress.upload.last_integrated_server_version, "Server version");
    if (downloadable_bytes)
        check_storable(*downloadable_bytes, "Downloadable bytes");
}

} // namespace

// Stores the identity the server assigned, in a write transaction of its own, and may rewrite the
// identities of objects made before it. The file must not have an identity yet. The arguments are
// checked before the transaction begins, so a refused value needs no rollback.
void ClientHistoryImpl::set_client_file_ident(sync::SaltedFileIdent client_file_ident, bool fix_up_object_ids)
{
    check_client_file_ident(client_file_ident.ident);
    check_storable(uint64_t(client_file_ident.salt), "Client file identity salt");
    SharedGroup& sg = *m_sg;
    sg.begin_write();
    try {
        ensure_updated(m_current_version);
        prepare_for_write();
        TESSEL_ASSERT(m_client_file_ident == 0);
        set_root_slot(s_client_file_ident_iip, client_file_ident.ident);
        set_root_slot(s_client_file_ident_salt_iip, uint64_t(client_file_ident.salt));
        if (fix_up_object_ids) {
            // The rewrite changes tables inside a write transaction, but is no change for the
            // server to receive. The scope keeps it from being recorded as instructions of this
            // commit.
            ShortCircuitScope short_circuit(*this);
            fix_up_client_file_ident(client_file_ident.ident);
        }
        m_client_file_ident = client_file_ident.ident;
        sg.commit();
    }
    catch (...) {
        sg.rollback();
        // The rollback takes back the slots, and perhaps a whole new root, while the members still
        // show them. Clearing the flag makes the next call read the file's state; every failing
        // write here does the same.
        m_updated = false;
        throw;
    }
}

// Like set_client_file_ident, but leaves object identities alone and sets the count of downloaded
// bytes as well. The member takes the identity after the commit has succeeded.
void ClientHistoryImpl::set_client_file_ident_and_downloaded_bytes(sync::file_ident_type ident,
                                                                   sync::salt_type salt, uint64_t downloaded_bytes)
{
    check_client_file_ident(ident);
    check_storable(uint64_t(salt), "Client file identity salt");
    check_storable(downloaded_bytes, "Downloaded bytes");
    SharedGroup& sg = *m_sg;
    sg.begin_write();
    try {
        ensure_updated(m_current_version);
        prepare_for_write();
        TESSEL_ASSERT(m_client_file_ident == 0);
        set_root_slot(s_client_file_ident_iip, ident);
        set_root_slot(s_client_file_ident_salt_iip, uint64_t(salt));
        set_root_slot(s_progress_downloaded_bytes_iip, downloaded_bytes);
        sg.commit();
        m_client_file_ident = ident;
    }
    catch (...) {
        sg.rollback();
        m_updated = false;
        throw;
    }
}

// Works inside a write transaction that the caller has begun and will commit or roll back. Unlike
// set_client_file_ident it accepts a file that already has an identity and replaces it, without
// touching object identities.
void ClientHistoryImpl::set_client_file_ident_in_wt(version_type current_version,
                                                    sync::SaltedFileIdent client_file_ident)
{
    check_client_file_ident(client_file_ident.ident);
    check_storable(uint64_t(client_file_ident.salt), "Client file identity salt");
    ensure_updated(current_version);
    prepare_for_write();
    set_root_slot(s_client_file_ident_iip, client_file_ident.ident);
    set_root_slot(s_client_file_ident_salt_iip, uint64_t(client_file_ident.salt));
    m_client_file_ident = client_file_ident.ident;
}

// Also runs in the caller's write transaction. With the identity back at 0 the file counts as one
// not yet known to the server, and set_client_file_ident can assign a new one.
void ClientHistoryImpl::forget_client_file_ident_in_wt(version_type current_version)
{
    ensure_updated(current_version);
    prepare_for_write();
    set_root_slot(s_client_file_ident_iip, 0);
    set_root_slot(s_client_file_ident_salt_iip, 0);
    m_client_file_ident = 0;
}

void ClientHistoryImpl::get_status(version_type& current_client_version, sync::SaltedFileIdent& client_file_ident,
                                   sync::SyncProgress& progress)
{
    HandingRead read(*m_sg);
    const version_type version = read.version();
    ensure_updated(version);
    TESSEL_ASSERT(version >= s_initial_version);
    // Everything is gathered in locals and copied out after the damage check, so a refused read
    // leaves the caller's variables untouched.
    sync::SaltedFileIdent ident;
    ident.ident = m_client_file_ident;
    ident.salt = sync::salt_type(get_root_slot(s_client_file_ident_salt_iip));
    sync::SyncProgress stored;
    stored.latest_server_version.version = get_root_slot(s_progress_latest_server_version_iip);
    stored.latest_server_version.salt = sync::salt_type(get_root_slot(s_progress_latest_server_version_salt_iip));
    stored.download.server_version = get_root_slot(s_progress_download_server_version_iip);
    stored.download.last_integrated_client_version = get_root_slot(s_progress_download_client_version_iip);
    stored.upload.client_version = get_root_slot(s_progress_upload_client_version_iip);
    stored.upload.last_integrated_server_version = get_root_slot(s_progress_upload_server_version_iip);
    read.refuse_damage_met();
    // The initial version is reported as 0, meaning that there is nothing in the file yet; later
    // versions are given as they are.
    current_client_version = version == s_initial_version ? 0 : version;
    client_file_ident = ident;
    progress = stored;
}

void ClientHistoryImpl::get_upload_download_bytes(uint64_t& downloaded_bytes, uint64_t& downloadable_bytes,
                                                  uint64_t& uploaded_bytes, uint64_t& uploadable_bytes,
                                                  version_type& snapshot_version)
{
    HandingRead read(*m_sg);
    const version_type version = read.version();
    ensure_updated(version);
    // All four counters are read before the check for damage and copied out after it, so the
    // caller gets a set from one snapshot or none at all.
    const uint64_t bytes[] = {
        get_root_slot(s_progress_downloaded_bytes_iip), get_root_slot(s_progress_downloadable_bytes_iip),
        get_root_slot(s_progress_uploaded_bytes_iip), get_root_slot(s_progress_uploadable_bytes_iip)};
    read.refuse_damage_met();
    snapshot_version = version;
    downloaded_bytes = bytes[0];
    downloadable_bytes = bytes[1];
    uploaded_bytes = bytes[2];
    uploadable_bytes = bytes[3];
}

// Finds the first entry of local origin at or after begin_version, empty ones included, and
// returns none when there is no history or no such entry. The version given back is the one the
// commit built on: with base 7, row 2 is reported as 9, though its commit made version 10. To go
// on, a caller passes the returned version plus one.
util::Optional<ClientHistoryImpl::LocalChangeset>
ClientHistoryImpl::find_next_local_changeset(version_type current_version, version_type begin_version)
{
    ensure_updated(current_version);
    if (!m_arrays)
        return util::none;
    TESSEL_ASSERT(begin_version >= 1);
    const version_type end = m_sync_history_base_version + m_sync_history_size;
    for (version_type v = std::max(begin_version, m_sync_history_base_version); v < end; ++v) {
        const size_t index = size_t(v - m_sync_history_base_version);
        if (m_origin_file_idents->get(index) != 0)
            continue;
        LocalChangeset found{v, ChunkedBinaryData(*m_changesets, index)};
        // Read whole before it is handed on: a damaged changeset reads as
        // an empty one, which a recovery would take for a commit without
        // local changes and pass over.
        found.changeset.size();
        group().report_damage_met();
        return found;
    }
    return util::none;
}

// Gives the file a new identity and a new starting point on the server, within the caller's write
// transaction. Old entries, upload progress and byte counts refer to the previous server history,
// so they are cleared. The given changeset is held back until the commit, where prepare_changeset
// stores it as the one local entry.
void ClientHistoryImpl::set_client_reset_adjustments(version_type current_version,
                                                     sync::SaltedFileIdent client_file_ident,
                                                     sync::SaltedVersion server_version, uint64_t downloaded_bytes,
                                                     BinaryData changeset)
{
    check_client_file_ident(client_file_ident.ident);
    check_storable(uint64_t(client_file_ident.salt), "Client file identity salt");
    check_storable(server_version.version, "Server version");
    check_storable(uint64_t(server_version.salt), "Server version salt");
    check_storable(downloaded_bytes, "Downloaded bytes");
    ensure_updated(current_version);
    prepare_for_write();
    const version_type client_version = m_sync_history_base_version + m_sync_history_size;
    // With a mismatch, trimming would leave the sync log's base at another version than the one
    // this transaction builds on.
    TESSEL_ASSERT(client_version == current_version);
    set_root_slot(s_client_file_ident_iip, client_file_ident.ident);
    set_root_slot(s_client_file_ident_salt_iip, uint64_t(client_file_ident.salt));
    set_root_slot(s_progress_download_server_version_iip, server_version.version);
    set_root_slot(s_progress_download_client_version_iip, 0);
    set_root_slot(s_progress_latest_server_version_iip, server_version.version);
    set_root_slot(s_progress_latest_server_version_salt_iip, uint64_t(server_version.salt));
    set_root_slot(s_progress_upload_client_version_iip, 0);
    set_root_slot(s_progress_upload_server_version_iip, 0);
    set_root_slot(s_progress_downloaded_bytes_iip, downloaded_bytes);
    set_root_slot(s_progress_downloadable_bytes_iip, 0);
    set_root_slot(s_progress_uploaded_bytes_iip, 0);
    set_root_slot(s_progress_uploadable_bytes_iip, 0);
    // Erases every entry, so the base moves up to the current version. The count of bytes to
    // upload was set to 0 above; prepare_changeset adds the size of the reset changeset to it.
    trim_sync_history(m_sync_history_size);
    m_client_file_ident = client_file_ident.ident;
    m_progress_download.server_version = server_version.version;
    m_progress_download.last_integrated_client_version = 0;
    // Copied, because it is used at commit time, when the caller's buffer may be gone.
    m_client_reset_changeset = std::string(changeset.data(), changeset.size());
}

// Objects made before the server assigned the identity carry hi 0: they get
// their final identity in the tables and in every stored changeset.
void ClientHistoryImpl::fix_up_client_file_ident(uint64_t ident)
{
    Group& g = group();
    sync::TableInfoCache cache(g);
    // Objects of a class with a primary key do not take their identity from the file's, so they
    // are left alone in the tables and in the changesets alike.
    auto without_key = [&](const Table& table) {
        return cache.get_table_info(table).primary_key_index == npos;
    };
    for (size_t t = 0; t < g.size(); ++t) {
        StringData name = g.get_table_name(t);
        if (name == "metadata" || name == "pk")
            continue;
        TableRef table = g.get_table(t);
        // Only tables with identities have anything to rewrite.
        const size_t col = table->get_column_index(sync::object_id_column_name);
        if (col == npos || table->is_empty() || !without_key(*table))
            continue;
        for (size_t row = 0; row < table->size(); ++row) {
            const int64_t stored = table->is_null(col, row) ? 0 : table->get_int(col, row);
            sync::ObjectID id = sync::unsqueeze_object_id(stored);
            TESSEL_ASSERT(id.hi == 0);
            id.hi = ident;
            table->set_int(col, row, sync::squeeze_object_id(id));
        }
    }
    auto class_table = [&](StringData class_name) -> TableRef {
        if (class_name.size() >= 57)
            return TableRef();
        const std::string name = "class_" + std::string(class_name);
        return g.has_table(name) ? g.get_table(name) : TableRef();
    };
    // An identity with hi 0 was given out before the file had its own: (0, 7) becomes (ident, 7).
    // One that already has a hi part came from elsewhere and stays.
    auto fix = [&](sync::ObjectID& id, const TableRef& table) {
        if (table && without_key(*table) && id.hi == 0)
            id.hi = ident;
    };
    // Nothing has been uploaded before the identity is known, so every local
    // changeset is still to upload: the bytes to upload follow the rewrite.
    int64_t local_growth = 0;
    for (size_t i = 0; i < m_sync_history_size; ++i) {
        const bool local = m_origin_file_idents->get(i) == 0;
        // Each entry is parsed, rewritten and encoded again in place. The stored size is taken
        // first, because the new encoding may be longer or shorter.
        ChunkedBinaryData stored(*m_changesets, i);
        const size_t recorded = stored.size();
        ChunkedBinaryInputStream in(stored);
        sync::Changeset changeset;
        sync::parse_changeset(in, changeset);
        for_each_object_id<TableRef>(
            changeset,
            [&](sync::InternString name) {
                return class_table(changeset.get_string(name));
            },
            fix);
        sync::ChangesetEncoder encoder;
        encoder.encode_single(changeset);
        const auto& bytes = encoder.buffer();
        ArrayBlob::ChunkLimitScope scope(chunk_limit);
        m_changesets->set(i, BinaryData(bytes.data(), bytes.size()));
        if (local)
            local_growth += int64_t(bytes.size()) - int64_t(recorded);
    }
    // The growth is signed, since an encoding may shrink: 500 bytes to upload with entries growing
    // by 12 and shrinking by 4 become 508.
    set_root_slot(s_progress_uploadable_bytes_iip,
                  uint64_t(int64_t(get_root_slot(s_progress_uploadable_bytes_iip)) + local_growth));
}

// Merges the server's changesets with local ones, applies them and commits the result as a single
// entry together with the new progress. A changeset that cannot be transformed, parsed or applied
// gives false and integration_error 1; other failures are thrown. In both cases the transaction is
// rolled back first. new_version is set by a successful commit.
bool ClientHistoryImpl::integrate_server_changesets(const sync::SyncProgress& progress,
                                                    const uint64_t* downloadable_bytes,
                                                    const sync::Transformer::RemoteChangeset* changesets,
                                                    size_t num_changesets, version_type& new_version,
                                                    int& integration_error, util::Logger& logger,
                                                    SyncTransactReporter* transact_reporter,
                                                    const sync::ObjectIDSubstitutions* substitutions)
{
    TESSEL_ASSERT(num_changesets != 0);
    SharedGroup& sg = *m_sg;
    Group& g = sg.begin_write();
    // The version before stays readable for the reporter.
    const VersionID old_version = sg.pin_version();
    // Its destructor releases the pin on every way out, also when the reporter throws.
    struct Unpin {
        SharedGroup& sg;
        VersionID version;
        ~Unpin()
        {
            sg.unpin_version(version);
        }
    } unpin{sg, old_version};
    // Drops the pending server entry along with the transaction. If it stayed, the next local
    // commit would be stored as coming from the server.
    auto abandon = [&]() noexcept {
        m_changeset_from_server = util::none;
        sg.rollback();
        m_updated = false;
    };
    try {
        const version_type local_version = m_current_version;
        ensure_updated(local_version);
        prepare_for_write();
        // Comes before any changeset is applied, so a file whose cooked history does not fit the
        // configuration is refused early.
        check_changeset_cooker();
        TESSEL_ASSERT(m_client_file_ident != 0);
        sync::TableInfoCache cache(g);
        uint64_t downloaded = 0;
        // Without changes of this file's own since a changeset's base, the
        // merge has nothing to do to it, and it is applied as it is read.
        bool merge_free = !substitutions && !m_changeset_cooker;
        for (size_t i = 0; i < num_changesets; ++i) {
            const auto& remote = changesets[i];
            TESSEL_ASSERT(remote.last_integrated_local_version <= local_version);
            TESSEL_ASSERT(remote.origin_file_ident > 0 && remote.origin_file_ident != m_client_file_ident);
            // The sum is kept below 2^63, the limit of a tagged slot. Comparing with what is left
            // of that room, instead of adding first, keeps the test itself from wrapping.
            if (remote.original_changeset_size > (uint64_t(1) << 63) - 1 - downloaded)
                throw std::out_of_range("Downloaded bytes out of range");
            downloaded += remote.original_changeset_size;
            if (merge_free) {
                sync::HistoryEntry entry;
                // Trimmed entries cannot be searched, so the search starts at the log's base if
                // the server's changeset was based on something older. A result of 0 means no
                // local change with content lies after the base; a single hit sends the whole
                // batch through the merge.
                const version_type base = std::max(remote.last_integrated_local_version, m_sync_history_base_version);
                merge_free = find_history_entry(base, local_version, entry) == 0;
            }
        }
        // A changeset encodes to about the size it arrived in (its claimed
        // original size is the server's word, and sizes nothing here).
        size_t received = 0, largest = 0;
        for (size_t i = 0; i < num_changesets; ++i) {
            received += changesets[i].data.size();
            largest = std::max(largest, changesets[i].data.size());
        }
        std::string concatenated;
        concatenated.reserve(received);
        // One encoder for all, its buffer sized once for the largest.
        sync::ChangesetEncoder encoder;
        encoder.reserve(largest);
        // The file's log of what is applied runs a little longer than the
        // changesets: its room is made in one step, where growing it by
        // halves would copy it each time and touch new memory.
        {
            char* free_begin = get_encoder().write_position();
            char* free_end = free_begin;
            static_cast<_impl::TransactLogStream&>(*this).reserve_log_space(received + received / 2, free_begin,
                                                                            free_end);
            // The reservation may hand back another buffer, so the encoder has to be pointed at it
            // before anything else is written to the log.
            get_encoder().set_buffer(free_begin, free_end);
        }
        if (merge_free) {
            sync::InstructionApplier applier(g, cache);
            ShortCircuitScope short_circuit(*this);
            for (size_t i = 0; i < num_changesets; ++i) {
                ChunkedBinaryInputStream in(changesets[i].data);
                applier.apply_received(in, encoder, concatenated, &logger);
            }
        }
        else {
            std::vector<sync::Changeset> parsed(num_changesets);
            for (size_t i = 0; i < num_changesets; ++i) {
                sync::parse_remote_changeset(changesets[i], parsed[i]);
                // The server may have integrated less than the sync log still reaches back to. The
                // merge can ask for entries after the log's base alone, so an older base is raised
                // to it: with base 7, a 5 becomes 7.
                if (parsed[i].last_integrated_remote_version < m_sync_history_base_version)
                    parsed[i].last_integrated_remote_version = m_sync_history_base_version;
            }
            if (substitutions) {
                // Has to come before the merge, which compares identities of both sides and needs
                // the ones used in this file.
                for (sync::Changeset& changeset : parsed)
                    substitute_object_ids(changeset, *substitutions);
            }
            if (!m_transformer)
                m_transformer = sync::make_transformer();
            // Rewrites the parsed changesets so that they apply on top of the local ones, reading
            // and storing reciprocal transforms through the methods of this class. What is encoded
            // and applied below is the merged form.
            m_transformer->transform_remote_changesets(*this, m_client_file_ident, local_version, parsed.data(),
                                                       num_changesets, nullptr, &logger);
            sync::InstructionApplier applier(g, cache);
            ShortCircuitScope short_circuit(*this);
            for (const sync::Changeset& changeset : parsed) {
                // Emptied for each changeset, so that the cooker and the stored entry get the
                // bytes of this one alone.
                encoder.reset();
                encoder.encode_single(changeset);
                const auto& bytes = encoder.buffer();
                if (m_changeset_cooker) {
                    // The cooker runs before the changeset is applied, and so sees the group as it
                    // was just before it. When it returns false, no cooked changeset is stored for
                    // this one.
                    std::string cooked;
                    if (m_changeset_cooker->cook_changeset(g, bytes.data(), bytes.size(), cooked))
                        add_cooked_changeset(cooked, changeset.version);
                }
                applier.apply(changeset, &logger);
                concatenated.append(bytes.data(), bytes.size());
            }
        }
        const uint64_t downloaded_before = get_root_slot(s_progress_downloaded_bytes_iip);
        // The same limit as above, now for the total over the file's life.
        if (downloaded > (uint64_t(1) << 63) - 1 - downloaded_before)
            throw std::out_of_range("Downloaded bytes out of range");
        set_root_slot(s_progress_downloaded_bytes_iip, downloaded_before + downloaded);
        TESSEL_ASSERT(!m_changeset_from_server);
        // Set before the commit, because prepare_changeset takes the entry's bytes from this
        // member and its origin from m_changeset_from_server.
        m_last_integrated_changesets = std::move(concatenated);
        HistoryEntry entry;
        // The batch becomes one entry, which takes time, origin and server version from its last
        // changeset. The origin is not 0, as checked above, and that is what keeps the entry from
        // being uploaded.
        entry.origin_timestamp = changesets[num_changesets - 1].origin_timestamp;
        entry.origin_file_ident = changesets[num_changesets - 1].origin_file_ident;
        entry.remote_version = changesets[num_changesets - 1].remote_version;
        m_changeset_from_server = entry;
        // Runs after the merge, since it trims entries which the merge may have needed, and before
        // the commit, so that data and progress reach the file together.
        update_sync_progress(progress, downloadable_bytes);
        new_version = sg.commit_keep_reading();
    }
    catch (const sync::TransformError& e) {
        abandon();
        logger.error("Failed to transform received changeset: %1", std::string(e.what()));
        integration_error = 1;
        return false;
    }
    catch (const sync::BadChangesetError& e) {
        abandon();
        logger.error("Failed to parse, or apply received changeset: %1", std::string(e.message()));
        integration_error = 1;
        return false;
    }
    catch (...) {
        abandon();
        throw;
    }
    // The commit kept a read transaction open on the new version. The reporter gets both versions
    // while they are readable, the old one through the pin; the read is ended here whether it
    // returns or throws.
    const VersionID version_after = sg.get_version_of_current_transaction();
    try {
        if (transact_reporter)
            transact_reporter->report_sync_transact(old_version, version_after);
    }
    catch (...) {
        sg.end_read();
        throw;
    }
    sg.end_read();
    return true;
}

ClientHistoryImpl::HistoryEntry ClientHistoryImpl::get_history_entry(size_t index) const
{
    TESSEL_ASSERT(index < m_sync_history_size);
    HistoryEntry entry;
    entry.origin_timestamp = uint64_t(m_origin_timestamps->get(index));
    entry.origin_file_ident = uint64_t(m_origin_file_idents->get(index));
    entry.remote_version = uint64_t(m_remote_versions->get(index));
    entry.changeset = ChunkedBinaryData(*m_changesets, index);
    return entry;
}

// Points into the encoder's own buffer, so the result is good until more is recorded or the
// encoder is reset.
BinaryData ClientHistoryImpl::get_uncommitted_instructions() const noexcept
{
    const auto& buffer = m_encoder.buffer();
    return BinaryData(buffer.data(), buffer.size());
}

// Needs an open transaction of either kind, whose version it reports. Without a history the server
// version is 0.
void ClientHistoryImpl::get_current_version_and_server_version(version_type& current_version,
                                                               version_type& server_version)
{
    TESSEL_ASSERT(m_sg && m_sg->get_transact_stage() != SharedGroup::transact_Ready);
    const version_type version = m_sg->get_version_of_current_transaction().version;
    // A read transaction does not bring the history's view up to date.
    ensure_updated(version);
    current_version = version;
    server_version = m_progress_download.server_version;
}

// Fills `out` with end - begin iterators, so the caller must provide that many places. With base
// 7, versions 8 to 10 give rows 1 and 2. They are built on the m_ct_history column itself, which
// detach() destroys.
void ClientHistoryImpl::get_changesets(version_type begin, version_type end, BinaryIterator* out) const noexcept
{
    TESSEL_ASSERT(begin <= end);
    TESSEL_ASSERT(begin >= m_ct_history_base_version);
    TESSEL_ASSERT(end <= m_ct_history_base_version + m_ct_history_size);
    const size_t offset = size_t(begin - m_ct_history_base_version);
    for (size_t k = 0; k < end - begin; ++k)
        out[k] = BinaryIterator(m_ct_history.get(), offset + k);
}

// Drops transaction logs that no bound snapshot needs any more. The version may not go back. With
// base 10, 5 entries and version 13, the first 3 go, and the log keeps 2 entries from base 13.
void ClientHistoryImpl::set_oldest_bound_version(version_type version)
{
    TESSEL_ASSERT(version >= m_version_of_oldest_bound_snapshot);
    if (version == m_version_of_oldest_bound_snapshot)
        return;
    m_version_of_oldest_bound_snapshot = version;
    if (!m_ct_history)
        return;
    TESSEL_ASSERT(m_ct_history->size() == m_ct_history_size);
    if (m_ct_history_base_version >= version)
        return;
    const uint64_t n = version - m_ct_history_base_version;
    // At least one entry stays: the log of the commit in progress has been added before.
    TESSEL_ASSERT(n < m_ct_history_size);
    // Erases from the last of the n rows down to row 0, so the row numbers still to come are not
    // shifted by the erases already done.
    for (uint64_t i = n; i > 0; --i)
        m_ct_history->erase_rows(size_t(i - 1), 1, m_ct_history->size(), false);
    m_ct_history_base_version += n;
    m_ct_history_size -= n;
    TESSEL_ASSERT(m_ct_history->size() == m_ct_history_size);
    // Base and size changed by the same amount, so the log still ends where the sync log ends.
    TESSEL_ASSERT(m_ct_history_base_version + m_ct_history_size ==
                  m_sync_history_base_version + m_sync_history_size);
}

// --- Progress ---

uint64_t ClientHistoryImpl::sum_of_local_changeset_sizes(version_type begin, version_type end) const
{
    // Adds up the sizes of local changesets in [begin, end), used for what the server has newly
    // acknowledged. An empty range gives 0, before the members are touched.
    if (begin >= end)
        return 0;
    TESSEL_ASSERT(m_changesets);
    TESSEL_ASSERT(m_origin_file_idents);
    TESSEL_ASSERT(end <= m_sync_history_base_version + m_sync_history_size);
    TESSEL_ASSERT(m_progress_download.last_integrated_client_version <= begin);
    // Entries before the base are gone and count as nothing. If `end` lies before the base as
    // well, the loop does not run.
    if (begin < m_sync_history_base_version)
        begin = m_sync_history_base_version;
    uint64_t sum = 0;
    for (version_type v = begin; v < end; ++v) {
        const size_t index = size_t(v - m_sync_history_base_version);
        if (m_origin_file_idents->get(index) == 0)
            sum += stored_size(*m_changesets, index);
    }
    return sum;
}

void ClientHistoryImpl::update_sync_progress(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes)
{
    check_storable(progress, downloadable_bytes);
    TESSEL_ASSERT(m_arrays);
    // Progress may stand still but not go back, in any of the versions. The check comes before the
    // first slot is changed.
    TESSEL_ASSERT(progress.latest_server_version.version >= get_root_slot(s_progress_latest_server_version_iip));
    TESSEL_ASSERT(progress.download.server_version >= get_root_slot(s_progress_download_server_version_iip));
    TESSEL_ASSERT(progress.download.last_integrated_client_version >=
                  get_root_slot(s_progress_download_client_version_iip));
    TESSEL_ASSERT(progress.upload.client_version >= get_root_slot(s_progress_upload_client_version_iip));
    TESSEL_ASSERT(progress.upload.last_integrated_server_version >=
                  get_root_slot(s_progress_upload_server_version_iip));
    // Worked out first, because it needs the old upload position from the slot and the entries
    // that the trim below may erase. If the acknowledged version moves from 7 to 9, it covers the
    // rows of those two commits.
    const uint64_t uploaded = sum_of_local_changeset_sizes(get_root_slot(s_progress_upload_client_version_iip),
                                                           progress.upload.client_version);
    set_root_slot(s_progress_download_server_version_iip, progress.download.server_version);
    set_root_slot(s_progress_download_client_version_iip, progress.download.last_integrated_client_version);
    set_root_slot(s_progress_latest_server_version_iip, progress.latest_server_version.version);
    set_root_slot(s_progress_latest_server_version_salt_iip, uint64_t(progress.latest_server_version.salt));
    set_root_slot(s_progress_upload_client_version_iip, progress.upload.client_version);
    set_root_slot(s_progress_upload_server_version_iip, progress.upload.last_integrated_server_version);
    if (downloadable_bytes)
        set_root_slot(s_progress_downloadable_bytes_iip, *downloadable_bytes);
    set_root_slot(s_progress_uploaded_bytes_iip, get_root_slot(s_progress_uploaded_bytes_iip) + uploaded);
    // The copies in memory must follow the slots, as the trim reads them and the next local commit
    // takes its remote version from them.
    m_progress_download.server_version = progress.download.server_version;
    m_progress_download.last_integrated_client_version = progress.download.last_integrated_client_version;
    trim_sync_history();
}

// Compares each value that update_sync_progress would store. A null downloadable_bytes leaves its
// slot alone there, so here it counts as equal.
bool ClientHistoryImpl::is_stored(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes) const
{
    return progress.download.server_version == get_root_slot(s_progress_download_server_version_iip) &&
           progress.download.last_integrated_client_version ==
               get_root_slot(s_progress_download_client_version_iip) &&
           progress.latest_server_version.version == get_root_slot(s_progress_latest_server_version_iip) &&
           uint64_t(progress.latest_server_version.salt) ==
               get_root_slot(s_progress_latest_server_version_salt_iip) &&
           progress.upload.client_version == get_root_slot(s_progress_upload_client_version_iip) &&
           progress.upload.last_integrated_server_version ==
               get_root_slot(s_progress_upload_server_version_iip) &&
           (!downloadable_bytes || *downloadable_bytes == get_root_slot(s_progress_downloadable_bytes_iip));
}

// Finds how much the merge and the upload can do without. The search starts at the client version
// the server has integrated and stops at the first local entry with content; all before it can go.
// With base 5, 4 entries and integrated version 7, it starts at row 2; if the first such entry is
// row 3, three rows go and the base becomes 8.
void ClientHistoryImpl::trim_sync_history()
{
    version_type begin = m_progress_download.last_integrated_client_version;
    if (begin == 0)
        begin = 1;
    begin = std::max(begin, m_sync_history_base_version);
    // Stays at the full size if no local entry with content is found, which empties the log.
    uint64_t n = m_sync_history_size;
    for (uint64_t index = begin - m_sync_history_base_version; index < m_sync_history_size; ++index) {
        if (m_origin_file_idents->get(size_t(index)) == 0 && stored_size(*m_changesets, size_t(index)) != 0) {
            n = index;
            break;
        }
    }
    trim_sync_history(n);
}

// Erases the first n entries from all five columns and moves the base up by n, so that the end of
// the log keeps its version. n may be 0.
void ClientHistoryImpl::trim_sync_history(uint64_t n)
{
    TESSEL_ASSERT(n <= m_sync_history_size);
    TESSEL_ASSERT(m_reciprocal_transforms->size() == m_sync_history_size);
    TESSEL_ASSERT(m_remote_versions->size() == m_sync_history_size);
    TESSEL_ASSERT(m_origin_file_idents->size() == m_sync_history_size);
    TESSEL_ASSERT(m_origin_timestamps->size() == m_sync_history_size);
    // The whole history goes at once when the server has all of it, as it
    // has whenever the app's commits are acknowledged: row by row, each
    // erase would shift what is left of its leaf.
    if (n == m_sync_history_size && n > 1) {
        m_changesets->clear();
        m_reciprocal_transforms->clear();
        m_remote_versions->clear();
        m_origin_file_idents->clear();
        m_origin_timestamps->clear();
    }
    else {
        // Goes from the highest row down, so the remaining row numbers stay valid. The size is
        // read anew each time because the erase needs the current one.
        for (uint64_t i = n; i > 0; --i) {
            const size_t row = size_t(i - 1);
            const size_t size = m_changesets->size();
            m_changesets->erase_rows(row, 1, size, false);
            m_reciprocal_transforms->erase_rows(row, 1, size, false);
            m_remote_versions->erase_rows(row, 1, size, false);
            m_origin_file_idents->erase_rows(row, 1, size, false);
            m_origin_timestamps->erase_rows(row, 1, size, false);
        }
    }
    m_sync_history_base_version += n;
    m_sync_history_size -= n;
}

// Stores progress that came without changesets, in a commit of its own, and returns the new
// version. If nothing would change it returns the current version and commits nothing.
Replication::version_type ClientHistoryImpl::set_sync_progress(const sync::SyncProgress& progress,
                                                              const uint64_t* downloadable_bytes)
{
    SharedGroup& sg = *m_sg;
    sg.begin_write();
    try {
        ensure_updated(m_current_version);
        // Has to be asked before prepare_for_write and check_changeset_cooker, which create what
        // is missing. When they created something, the commit is needed even though the progress
        // is the same.
        const bool had_arrays = m_arrays && (!m_changeset_cooker || m_arrays->cooked_history.is_attached());
        prepare_for_write();
        check_changeset_cooker();
        // A version for progress already stored would be uploaded and
        // acknowledged, and the acknowledgement stored again.
        if (had_arrays && is_stored(progress, downloadable_bytes)) {
            const version_type version = sg.get_version_of_current_transaction().version;
            // The transaction is given up even though nothing failed, so the members are marked
            // stale just as after an error.
            sg.rollback();
            m_updated = false;
            return version;
        }
        update_sync_progress(progress, downloadable_bytes);
        return sg.commit();
    }
    catch (...) {
        sg.rollback();
        m_updated = false;
        throw;
    }
}

// --- The transformer's face ---

Replication::version_type ClientHistoryImpl::find_history_entry(version_type begin_version,
                                                                version_type end_version,
                                                                HistoryEntry& entry) const noexcept
{
    version_type remote_version = 0;
    return find_sync_history_entry(begin_version, end_version, entry, remote_version);
}

// Versions here are the ones the entries produced, so the first entry is base + 1: with base 7,
// version 8 is row 0 and version 10 is row 2. The base version itself has no row.
size_t ClientHistoryImpl::sync_history_index(version_type version) const noexcept
{
    TESSEL_ASSERT(version > m_sync_history_base_version);
    const uint64_t index = version - m_sync_history_base_version - 1;
    TESSEL_ASSERT(index < m_sync_history_size);
    return size_t(index);
}

ChunkedBinaryData ClientHistoryImpl::get_reciprocal_transform(version_type version) const noexcept
{
    const size_t index = sync_history_index(version);
    // An entry the merge has not changed stores no transform, and its own changeset serves as one.
    // An empty, non-null value is returned as it is.
    if (m_reciprocal_transforms->is_null(index))
        return ChunkedBinaryData(*m_changesets, index);
    return ChunkedBinaryData(*m_reciprocal_transforms, index);
}

void ClientHistoryImpl::set_reciprocal_transform(version_type version, const char* data, size_t size)
{
    static const char empty = 0;
    const size_t index = sync_history_index(version);
    ArrayBlob::ChunkLimitScope scope(chunk_limit);
    // Null data means an empty transform. It is stored as a non-null value, because a null would
    // bring back the original changeset on the next read.
    m_reciprocal_transforms->set(index, data ? BinaryData(data, size) : BinaryData(&empty, 0));
}

// --- Upload ---

Replication::version_type ClientHistoryImpl::find_sync_history_entry(version_type begin, version_type end,
                                                                     HistoryEntry& entry,
                                                                     version_type& remote_version) const
{
    TESSEL_ASSERT(m_changesets);
    TESSEL_ASSERT(m_origin_file_idents);
    if (begin == 0)
        begin = 1;
    TESSEL_ASSERT(begin <= end);
    TESSEL_ASSERT(begin >= m_sync_history_base_version);
    TESSEL_ASSERT(end <= m_sync_history_base_version + m_sync_history_size);
    for (version_type v = begin; v < end; ++v) {
        const size_t index = size_t(v - m_sync_history_base_version);
        // Set before the entry is judged, so skipped entries count too. A walk that finds nothing
        // still tells the caller which server version the last entry was based on.
        remote_version = uint64_t(m_remote_versions->get(index));
        if (m_origin_file_idents->get(index) != 0)
            continue;
        ChunkedBinaryData changeset(*m_changesets, index);
        if (changeset.size() == 0)
            continue;
        entry.origin_timestamp = uint64_t(m_origin_timestamps->get(index));
        entry.origin_file_ident = 0;
        entry.remote_version = remote_version;
        entry.changeset = changeset;
        return v + 1;
    }
    return 0;
}

// Collects local changesets from the cursor up to end_version and moves the cursor past what it
// has looked at. A new local changeset starts no upload by itself; the caller sends what is
// appended to `out`.
void ClientHistoryImpl::find_uploadable_changesets(sync::UploadCursor& upload_progress, version_type end_version,
                                                   std::vector<UploadChangeset>& out,
                                                   version_type& locked_server_version)
{
    HandingRead read(*m_sg);
    ensure_updated(read.version());
    version_type begin = upload_progress.client_version;
    TESSEL_ASSERT(begin <= end_version);
    TESSEL_ASSERT(m_progress_download.last_integrated_client_version <= begin);
    // Trimming leaves every local entry with content that the server has not integrated, so
    // nothing to upload lies before the base. end_version is raised along with `begin`, to keep
    // the range in order.
    if (begin < m_sync_history_base_version) {
        if (end_version < m_sync_history_base_version)
            end_version = m_sync_history_base_version;
        begin = m_sync_history_base_version;
    }
    constexpr size_t accum_limit = 131072;
    size_t accum = 0;
    version_type position = begin;
    version_type last_remote_version = upload_progress.last_integrated_server_version;
    // A damaged changeset reads as an empty one, which the walk skips as a
    // commit without local changes: the batch and the cursor leave only
    // once the mark says that every changeset read was the file's.
    std::vector<UploadChangeset> batch;
    // The limit is tested before each changeset, not after it, so the one that crosses it is still
    // taken: two of 100000 bytes go out together. That way even a single huge changeset gets
    // through.
    while (accum < accum_limit && m_arrays) {
        HistoryEntry entry;
        version_type remote_version = last_remote_version;
        const version_type found =
            position < end_version ? find_sync_history_entry(position, end_version, entry, remote_version) : 0;
        // Taken over even if nothing was found, so that the cursor reports server versions seen in
        // the entries skipped. An empty range leaves the cursor's old value.
        if (position < end_version)
            last_remote_version = remote_version;
        if (found == 0) {
            // All up to the end has been looked at, so the cursor can jump there although the last
            // entries held nothing to send.
            position = end_version;
            break;
        }
        UploadChangeset upload;
        upload.origin_timestamp = entry.origin_timestamp;
        upload.origin_file_ident = entry.origin_file_ident;
        upload.progress.client_version = found;
        upload.progress.last_integrated_server_version = entry.remote_version;
        upload.bytes.resize(entry.changeset.size());
        entry.changeset.copy_to(upload.bytes.data(), upload.bytes.size());
        accum += upload.bytes.size();
        batch.push_back(std::move(upload));
        position = found;
    }
    if (!m_arrays)
        position = end_version;
    // A consumer of cooked changesets may still need the server's history
    // from the last one it consumed.
    const version_type locked = m_arrays && m_arrays->cooked_history.is_attached() ? m_ch_base_server_version
                                                                                   : m_progress_download.server_version;
    // Up to here neither `out` nor the cursor has changed. A throw leaves both as they were, and
    // the same range can be asked for again.
    read.refuse_damage_met();
    out.reserve(out.size() + batch.size());
    for (auto& upload : batch)
        out.push_back(std::move(upload));
    upload_progress.client_version = std::min(end_version, position);
    upload_progress.last_integrated_server_version = last_remote_version;
    locked_server_version = locked;
}

// --- Cooked history ---

void ClientHistoryImpl::check_changeset_cooker()
{
    if (m_changeset_cooker) {
        ensure_cooked_history_exists();
    }
    else if (m_arrays && m_arrays->root.get(s_cooked_history_iip) != 0) {
        throw sync::InconsistentUseOfCookedHistory(
            "Cannot switch to not using a changeset cooker after synchronization has commenced");
    }
}

void ClientHistoryImpl::ensure_cooked_history_exists()
{
    TESSEL_ASSERT(m_arrays);
    Array& cooked = m_arrays->cooked_history;
    // An attached array means that update_cooked_history_from_parent has set up both columns, and
    // nothing is left to do.
    if (cooked.is_attached()) {
        TESSEL_ASSERT(m_ch_changesets);
        TESSEL_ASSERT(m_ch_server_versions);
        return;
    }
    TESSEL_ASSERT(!m_ch_changesets);
    TESSEL_ASSERT(!m_ch_server_versions);
    // Cooked changesets must cover the server's history from its start, or
    // from where the first schema's file left it.
    if (m_progress_download.server_version != 0 && !has_schema_version_below(2))
        throw sync::InconsistentUseOfCookedHistory(
            "Cannot switch to using a changeset cooker after synchronization has commenced");
    Allocator& a = alloc();
    Array array(a);
    array.create(Array::type_HasRefs);
    {
        DeepDestroyGuard guard(array);
        for (size_t i = 0; i < s_cooked_history_size; ++i)
            array.add(0);
        array.set_as_ref(s_ch_changesets_iip, ChunkedBinaryColumn::create(a, 0, false));
        array.set_as_ref(s_ch_server_versions_iip, IntegerColumn::create(a));
        guard.release();
    }
    // From here the root owns the new arrays. The call that follows opens them through it, which
    // gives the accessors their parents.
    m_arrays->root.set_as_ref(s_cooked_history_iip, array.get_ref());
    update_cooked_history_from_parent();
}

// Appends to both cooked columns, so that row i of one belongs to row i of the other. The new
// changeset's index is m_ch_base_index plus the size before the call.
void ClientHistoryImpl::add_cooked_changeset(const std::string& cooked, version_type server_version)
{
    TESSEL_ASSERT(m_arrays);
    TESSEL_ASSERT(m_arrays->cooked_history.is_attached());
    TESSEL_ASSERT(m_ch_changesets);
    TESSEL_ASSERT(m_ch_server_versions);
    add_binary(*m_ch_changesets, BinaryData(cooked.data(), cooked.size()));
    m_ch_server_versions->add(int64_t(server_version));
    ++m_cooked_history_size;
}

// Records how far the consumer has got and erases the changesets it is done with. The index names
// the first one not fully consumed: with base 10 and 4 stored, index 12 erases two and keeps two,
// and index 14 erases all four.
void ClientHistoryImpl::update_cooked_progress(sync::CookedProgress progress)
{
    TESSEL_ASSERT(m_arrays);
    Array& cooked = m_arrays->cooked_history;
    TESSEL_ASSERT(cooked.is_attached());
    TESSEL_ASSERT(m_ch_changesets);
    TESSEL_ASSERT(m_ch_server_versions);
    const std::int_fast64_t index = progress.changeset_index;
    // Progress may not go back before the base, nor beyond one past the last stored changeset.
    // Equal to the base is fine: then just the progress within the changeset is updated.
    if (index < m_ch_base_index || uint64_t(index - m_ch_base_index) > m_cooked_history_size)
        throw std::runtime_error("Changeset index of cooked progress is out of range");
    version_type new_base_server_version = 0;
    if (index > m_ch_base_index) {
        TESSEL_ASSERT(m_cooked_history_size > 0);
        const size_t n = size_t(index - m_ch_base_index);
        if (n < m_cooked_history_size) {
            TESSEL_ASSERT(m_ch_changesets->size() == m_cooked_history_size);
            TESSEL_ASSERT(m_ch_server_versions->size() == m_cooked_history_size);
            // Read before the erase: the last consumed changeset, row n - 1, gives the server
            // version up to which all has been consumed.
            new_base_server_version = version_type(m_ch_server_versions->get(n - 1));
            for (size_t i = n; i > 0; --i) {
                const size_t size = m_ch_changesets->size();
                m_ch_changesets->erase_rows(i - 1, 1, size, false);
                m_ch_server_versions->erase_rows(i - 1, 1, size, false);
            }
            m_cooked_history_size -= n;
        }
        else {
            new_base_server_version = version_type(m_ch_server_versions->get(size_t(m_cooked_history_size - 1)));
            m_ch_changesets->clear();
            m_ch_server_versions->clear();
            m_cooked_history_size = 0;
        }
    }
    cooked.set(s_ch_base_index_iip, tag(uint64_t(index)));
    cooked.set(s_ch_intrachangeset_progress_iip, tag(uint64_t(progress.intrachangeset_progress)));
    m_ch_base_index = index;
    // 0 means that nothing was consumed, or that the last one consumed dates from before the
    // upgrade and has no known server version. The old base server version then stays.
    if (new_base_server_version != 0) {
        TESSEL_ASSERT(new_base_server_version > m_ch_base_server_version);
        cooked.set(s_ch_base_server_version_iip, tag(new_base_server_version));
        m_ch_base_server_version = new_base_server_version;
    }
}

// Reports how many cooked changesets there have been in all, consumed ones included, and where a
// consumer that has reached server_version should go on. The offset says how many stored
// changesets lie before that place. Without a cooked history progress and offset are 0.
void ClientHistoryImpl::get_cooked_status(version_type server_version, std::int_fast64_t& num_changesets,
                                          sync::CookedProgress& progress, std::int_fast64_t& offset)
{
    HandingRead read(*m_sg);
    ensure_updated(read.version());
    TESSEL_ASSERT(m_cooked_history_size <=
                  std::uint_fast64_t(std::numeric_limits<std::int_fast64_t>::max() - m_ch_base_index));
    num_changesets = m_ch_base_index + std::int_fast64_t(m_cooked_history_size);
    progress = {};
    offset = 0;
    if (m_arrays && m_arrays->cooked_history.is_attached()) {
        // The consumer stands exactly where the stored progress does, or asks for it with 0. This
        // is the one case in which the progress within a changeset applies.
        if (server_version == 0 || server_version == m_ch_base_server_version) {
            progress.changeset_index = m_ch_base_index;
            progress.intrachangeset_progress = std::int_fast64_t(
                untag(m_arrays->cooked_history.get(s_ch_intrachangeset_progress_iip)));
        }
        else {
            if (server_version < m_ch_base_server_version)
                throw sync::BadCookedServerVersion("Server version precedes beginning of cooked history");
            // Cooked before the upgrade from the first schema (0): the
            // server version is unknown, so the walk stops there.
            size_t c = 0;
            for (;; ++c) {
                if (c == m_cooked_history_size)
                    throw sync::BadCookedServerVersion("Server version not found in cooked history");
                const version_type v = version_type(m_ch_server_versions->get(c));
                if (v == 0)
                    break;
                if (v == server_version) {
                    // The changeset found has been consumed, so the place to go on is the one
                    // after it. With base 10 and the version found in row 1, c becomes 2 and the
                    // index 12.
                    ++c;
                    break;
                }
            }
            progress.changeset_index = m_ch_base_index + std::int_fast64_t(c);
            offset = std::int_fast64_t(c);
        }
    }
    read.refuse_damage_met();
}

// Takes the overall index, not the row: with base 10, index 12 reads row 2. The index must name a
// stored changeset. Its bytes are appended to `out`, keeping what the string already held.
void ClientHistoryImpl::get_cooked_changeset(std::int_fast64_t index, std::string& out,
                                             version_type& server_version)
{
    HandingRead read(*m_sg);
    ensure_updated(read.version());
    TESSEL_ASSERT(index >= m_ch_base_index);
    const uint64_t i = uint64_t(index - m_ch_base_index);
    TESSEL_ASSERT(i < m_cooked_history_size);
    TESSEL_ASSERT(m_ch_changesets);
    std::ostringstream os;
    ChunkedBinaryData(*m_ch_changesets, size_t(i)).write_to(os);
    const version_type version = version_type(m_ch_server_versions->get(size_t(i)));
    read.refuse_damage_met();
    out += os.str();
    server_version = version;
}

// Stores the consumer's progress in a write transaction of its own. The cooked history is created
// first if the file has none, which can be refused. An index out of range throws, and the rollback
// leaves the stored progress as it was.
void ClientHistoryImpl::set_cooked_progress(sync::CookedProgress progress)
{
    SharedGroup& sg = *m_sg;
    sg.begin_write();
    try {
        ensure_updated(m_current_version);
        prepare_for_write();
        ensure_cooked_history_exists();
        update_cooked_progress(progress);
        sg.commit();
    }
    catch (...) {
        sg.rollback();
        m_updated = false;
        throw;
    }
}

// --- Object identities ---

int64_t ClientHistoryImpl::local_id_for_hashed_object_id(size_t table_ndx, sync::ObjectID id)
{
    ensure_updated(m_current_version);
    // A lookup does not create a history. Without one there can be no recorded collision, and the
    // identity's low 63 bits serve as the local one.
    if (!m_object_id_history_state)
        return int64_t(id.lo & 0x7FFFFFFFFFFFFFFF);
    return m_object_id_history_state->local_id_for_hashed_object_id(table_ndx, id);
}

// A collision has to be remembered in the file, so unlike the lookup above this creates the
// history if need be. It therefore needs an open write transaction.
int64_t ClientHistoryImpl::allocate_local_id_after_collision(size_t table_ndx, sync::ObjectID incoming,
                                                             sync::ObjectID colliding, int64_t colliding_local_id)
{
    ensure_updated(m_current_version);
    prepare_for_write();
    return m_object_id_history_state->allocate_local_id_after_collision(table_ndx, incoming, colliding,
                                                                        colliding_local_id);
}

void ClientHistoryImpl::free_local_id_after_collision(size_t table_ndx, sync::ObjectID id)
{
    ensure_updated(m_current_version);
    prepare_for_write();
    m_object_id_history_state->free_local_id_after_collision(table_ndx, id);
}

// Makes an identity from the file's own and the table's next sequence number. Before the server
// has assigned one, the first part is 0, as in (0, 7); fix_up_client_file_ident fills it in later.
// The number is taken from the file, so the call belongs in a write transaction.
sync::ObjectID ClientHistoryImpl::allocate_object_id(size_t table_ndx)
{
    ensure_updated(m_current_version);
    prepare_for_write();
    const int64_t seq = m_object_id_history_state->allocate_sequence_number(table_ndx);
    return sync::ObjectID(m_client_file_ident, uint64_t(seq));
}

// Passes the erased table's index on, so that the state kept per table can follow. It writes, and
// so creates a missing history first.
void ClientHistoryImpl::table_erased(size_t table_ndx)
{
    ensure_updated(m_current_version);
    prepare_for_write();
    m_object_id_history_state->table_erased(table_ndx);
}

} // namespace _impl
} // namespace tessel
