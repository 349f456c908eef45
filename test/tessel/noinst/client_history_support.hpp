// A synchronised file with its client history and session, and the local
// writes and server integrations the history tests make on it.
#ifndef TESSEL_TEST_NOINST_CLIENT_HISTORY_SUPPORT_HPP
#define TESSEL_TEST_NOINST_CLIENT_HISTORY_SUPPORT_HPP

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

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
