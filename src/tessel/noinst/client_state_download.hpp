#ifndef TESSEL_NOINST_CLIENT_STATE_DOWNLOAD_HPP
#define TESSEL_NOINST_CLIENT_STATE_DOWNLOAD_HPP

#include <tessel/group_shared.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/util/logger.hpp>
#include <tessel/util/optional.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace tessel::_impl {

// Downloads the whole state of a synchronized file as a series of STATE
// chunks into a directory of its own, survives disconnections and restarts
// in the middle (a small meta database records how far it got), and when
// the last chunk is in either installs the file as the local file (the local
// file does not exist: an asynchronous open) or hands it to the client reset
// procedure. Owned by its engine session; loop thread only.
class ClientStateDownload {
public:
    // The directory must exist. Resumes a download recorded there, or
    // starts a fresh one. A client reset opens the local file with
    // `local_durability`, that of the client's other handles of it.
    ClientStateDownload(util::Logger& logger, std::string tessel_path, const std::string& metadata_dir,
                        bool recover_local_changes, util::Optional<std::array<char, 64>> encryption_key,
                        Durability local_durability);

    void set_salted_file_ident(sync::file_ident_type ident, sync::salt_type salt) noexcept
    {
        m_salted_file_ident = {ident, salt};
    }
    void set_client_version(sync::version_type client_version) noexcept
    {
        m_client_version = client_version;
    }

    // Integrates one STATE message. False when it cannot be used; the
    // download has then started over from nothing.
    bool receive_state(sync::version_type server_version, sync::salt_type server_version_salt,
                       std::uint64_t begin_offset, std::uint64_t end_offset, std::uint64_t max_offset,
                       const char* chunk, std::size_t chunk_size);

    sync::SaltedVersion get_server_version() const noexcept
    {
        return m_server_version;
    }
    std::uint64_t get_end_offset() const noexcept
    {
        return m_end_offset;
    }
    std::uint64_t get_max_offset() const noexcept
    {
        return m_max_offset;
    }
    sync::SaltedFileIdent get_salted_file_ident() const noexcept
    {
        return m_salted_file_ident;
    }
    bool is_complete() const noexcept
    {
        return m_complete;
    }
    bool is_client_reset() const noexcept
    {
        return m_is_client_reset;
    }
    // The local versions before and after the reset.
    VersionID get_client_reset_old_version() const noexcept
    {
        return m_client_reset_old_version;
    }
    VersionID get_client_reset_new_version() const noexcept
    {
        return m_client_reset_new_version;
    }

    // The layout of the metadata directory.
    static constexpr const char* meta_file_name = "meta.tessel";
    static constexpr const char* partial_file_name = "partially_downloaded.tessel";
    static std::string versioned_dir(const std::string& metadata_dir);

private:
    util::Logger& logger;
    const std::string m_tessel_path;
    const std::string m_versioned_metadata_dir;
    const std::string m_meta_tessel_path;
    const std::string m_partially_downloaded_tessel_path;
    const util::Optional<std::array<char, 64>> m_encryption_key;
    const bool m_recover_local_changes;
    const Durability m_local_durability;

    bool m_complete = false;
    sync::SaltedFileIdent m_salted_file_ident{0, 0};
    sync::SaltedVersion m_server_version{0, 0};
    sync::version_type m_client_version = 0;
    // m_end_offset <= m_max_offset; both 0 for a fresh download.
    std::uint64_t m_end_offset = 0;
    std::uint64_t m_max_offset = 0;
    // The size on disk of the partially downloaded file after the last
    // integrated chunk; a larger file was cut off before its meta update.
    std::uint64_t m_file_size = 0;
    bool m_is_client_reset = false;
    VersionID m_client_reset_old_version{std::uint64_t(-1), 0};
    VersionID m_client_reset_new_version{std::uint64_t(-1), 0};

    void initialize_from_new();
    bool initialize_from_existing();
    void reset();
    // Row 0 to 4 of the meta table; the first two and the fourth only when
    // `all` is set.
    void write_meta(bool all);
    bool finalize_async_open();
    bool finalize_client_reset();
    SessionOptions options() const noexcept;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CLIENT_STATE_DOWNLOAD_HPP
