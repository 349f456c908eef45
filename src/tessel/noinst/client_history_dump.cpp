/*
 * Turns the client history of an open group into text, one line per root slot and one per sync
 * entry. The top array must say that the group holds a sync client's history before its history
 * root is opened as one. The text gathers in a local stream, which reaches the caller's stream
 * after the last read has been checked for damage.
 */
#include <tessel/noinst/client_history_dump.hpp>

#include <tessel/chunked_binary.hpp>
#include <tessel/column.hpp>
#include <tessel/group.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/hex_dump.hpp>

#include <sstream>
#include <string>

namespace tessel::_impl {

bool dump_client_history(Group& group, std::ostream& to)
{
    // Written out once every read is known to have read the file's bytes: a
    // damaged changeset reads as an empty one, which would be printed as
    // an empty commit.
    std::ostringstream out;
    Array& top = GroupFriend::get_top_array(group);
    uint64_t version = 0;
    int history_type = 0, schema_version = 0;
    Group::get_version_and_history_info(top, version, history_type, schema_version);
    if (history_type != Replication::hist_ClientSync || top.size() <= 8 || top.get_as_ref(8).unchecked() == 0) {
        group.report_damage_met();
        to << "no client history\n";
        return false;
    }
    Allocator& alloc = GroupFriend::get_alloc(group);
    Array root(alloc);
    root.init_from_ref(top.checked_ref(8));
    out << "history schema version " << schema_version << ", snapshot version " << version << '\n';
    // Numbers in the root carry a tag in their low bit, so a stored 11 prints as 5.
    for (size_t slot = 1; slot <= 12; ++slot)
        out << "slot " << slot << ": " << (uint64_t(root.get(slot)) >> 1) << '\n';
    using H = ClientHistoryImpl;
    ChunkedBinaryColumn changesets(alloc, root.checked_ref(H::s_changesets_iip));
    IntegerColumn remote_versions(alloc, root.checked_ref(H::s_remote_versions_iip));
    IntegerColumn origins(alloc, root.checked_ref(H::s_origin_file_idents_iip));
    const size_t n = changesets.size();
    // The last entry belongs to the snapshot's own version: with version 10 and 3 entries the base
    // is 7, and the lines say 8, 9 and 10.
    const uint64_t base = version - n;
    for (size_t i = 0; i < n; ++i) {
        std::string bytes;
        size_t pos = 0;
        do {
            BinaryData piece = changesets.get_at(i, pos);
            bytes.append(piece.data(), piece.size());
        } while (pos != 0);
        out << "version " << (base + i + 1) << " origin " << origins.get(i) << " remote "
            << remote_versions.get(i) << " changeset " << util::hex_dump(bytes.data(), bytes.size()) << '\n';
    }
    group.report_damage_met();
    to << out.str();
    return true;
}

} // namespace tessel::_impl
