// A synchronised file with its client history and session, and the local
// writes and server integrations the history tests make on it.
#ifndef TESSEL_TEST_NOINST_CLIENT_HISTORY_SUPPORT_HPP
#define TESSEL_TEST_NOINST_CLIENT_HISTORY_SUPPORT_HPP

#include <tessel/chunked_binary.hpp>
#include <tessel/group.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

#include <support/file_bytes.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::test {

inline std::string bytes_of(const ChunkedBinaryData& data)
{
    std::ostringstream os;
    data.write_to(os);
    return os.str();
}

// Where a damaged changeset's ref points: past the file, or 8 bytes into
// the changeset's own node, at bytes without the header's marker that read
// as the header of an empty node.
enum class ChangesetDamage { past_file, into_own_node };

// Makes the stored local changeset that produced `version` name no node, so
// that a read of it hands out an empty stand-in (the look of an empty local
// commit) and marks the read. No session may have the file open; its
// changesets must lie in one leaf of long values, as changesets longer than
// 64 bytes do.
inline void damage_changeset_of(const std::string& path, uint64_t version,
                                ChangesetDamage damage = ChangesetDamage::past_file)
{
    ref_type leaf;
    size_t index;
    {
        Group g(path, nullptr, Group::mode_ReadOnly);
        Array& top = _impl::GroupFriend::get_top_array(g);
        Allocator& alloc = _impl::GroupFriend::get_alloc(g);
        uint64_t snapshot = 0;
        int history_type = 0, history_schema_version = 0;
        Group::get_version_and_history_info(top, snapshot, history_type, history_schema_version);
        Array root(alloc);
        root.init_from_ref(top.get_as_ref(8).unchecked());
        leaf = root.get_as_ref(_impl::ClientHistoryImpl::s_changesets_iip).unchecked();
        ChunkedBinaryColumn changesets(alloc, leaf);
        ASSERT_LE(version, snapshot);
        ASSERT_GT(version, snapshot - changesets.size());
        index = size_t(version - (snapshot - changesets.size()) - 1);
        Array node(alloc);
        node.init_from_ref(leaf);
        ASSERT_FALSE(node.is_inner_bptree_node());
        ASSERT_TRUE(node.has_refs()) << "the changesets are not stored as long values";
    }
    std::string bytes = read_file_bytes(path);
    const size_t width = Array::get_width_from_header(&bytes[leaf]);
    ASSERT_TRUE(width == 16 || width == 32 || width == 64) << width;
    const size_t pos = leaf + 8 + index * width / 8;
    uint64_t ref = 0;
    if (damage == ChangesetDamage::past_file) {
        ref = width == 64 ? uint64_t(1) << 40 : (uint64_t(1) << width) - 8;
        ASSERT_GT(ref, bytes.size());
    }
    else {
        std::memcpy(&ref, &bytes[pos], width / 8);
        ASSERT_NE(ref, 0u);
        ASSERT_EQ(ref % 8, 0u);
        ref += 8;
        ASSERT_LT(ref, uint64_t(1) << (width - 1));
    }
    std::memcpy(&bytes[pos], &ref, width / 8);
    write_file_bytes(path, bytes);
}

struct HistoryFile {
    std::unique_ptr<sync::ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;
    util::StderrLogger logger{util::Logger::Level::error};

    explicit HistoryFile(const std::string& path, std::shared_ptr<sync::ChangesetCooker> cooker = nullptr)
        : history(sync::create_client_history(path, {true, std::move(cooker)}))
        , sg(std::make_unique<SharedGroup>(*history))
    {
    }
    _impl::ClientHistoryImpl& impl()
    {
        return static_cast<_impl::ClientHistoryImpl&>(*history);
    }
    uint64_t version()
    {
        sg->begin_read();
        const uint64_t v = sg->get_version_of_current_transaction().version;
        sg->end_read();
        return v;
    }
    // One local commit that sets x of the first object of class T (both
    // made on first use); returns the changeset it recorded.
    std::string write(int64_t x)
    {
        Group& g = sg->begin_write();
        TableRef t = g.get_table("class_T");
        if (!t) {
            t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "x");
            sync::create_object(history->get_table_info_cache(), *t);
        }
        t->set_int(1, 0, x);
        t.reset();
        const BinaryData recorded = impl().get_uncommitted_instructions();
        std::string bytes(recorded.data(), recorded.size());
        sg->commit();
        return bytes;
    }
    void empty_commit()
    {
        sg->begin_write();
        sg->commit();
    }
    struct Status {
        uint64_t version = 0;
        sync::SaltedFileIdent ident;
        sync::SyncProgress progress;
    };
    Status status()
    {
        Status s;
        impl().get_status(s.version, s.ident, s.progress);
        return s;
    }
    sync::SyncProgress progress()
    {
        return status().progress;
    }
    struct Bytes {
        uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0, snapshot = 0;
    };
    Bytes bytes()
    {
        Bytes b;
        impl().get_upload_download_bytes(b.downloaded, b.downloadable, b.uploaded, b.uploadable, b.snapshot);
        return b;
    }
    // Empty changesets of another client producing the server versions, each
    // counting `size` downloaded bytes; the stored progress moves to the last.
    bool integrate(const std::vector<uint64_t>& server_versions, size_t size = 1)
    {
        std::vector<sync::Transformer::RemoteChangeset> received;
        for (uint64_t v : server_versions) {
            sync::Transformer::RemoteChangeset r;
            r.remote_version = v;
            r.last_integrated_local_version = 1;
            r.origin_file_ident = 9;
            r.original_changeset_size = size;
            received.push_back(r);
        }
        sync::SyncProgress p = progress();
        p.latest_server_version.version = server_versions.back();
        p.download.server_version = server_versions.back();
        uint64_t new_version = 0;
        int error = 0;
        return impl().integrate_server_changesets(p, nullptr, received.data(), received.size(), new_version, error,
                                                  logger);
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_NOINST_CLIENT_HISTORY_SUPPORT_HPP
