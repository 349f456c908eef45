#ifndef TESSEL_NOINST_CLIENT_FILE_ACCESS_CACHE_HPP
#define TESSEL_NOINST_CLIENT_FILE_ACCESS_CACHE_HPP

#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/util/logger.hpp>
#include <tessel/util/optional.hpp>

#include <array>
#include <memory>
#include <string>

namespace tessel::_impl {

// Keeps at most a fixed number of the client's local files open, closing
// the one used least recently to make room. One per client; its slots belong
// to the session owners. Event loop thread only.
class ClientFileAccessCache {
public:
    class Slot;

    ClientFileAccessCache(long max_open_files, bool disable_sync_to_disk, util::Logger& logger);
    ~ClientFileAccessCache() noexcept;

    std::size_t num_open_files() const noexcept
    {
        return m_num_open_files;
    }
    // The slot used most recently, or null when no file is open.
    Slot* first_open_file() const noexcept
    {
        return m_first_open_file;
    }

private:
    // The open slots form a circle in order of use: the first is the most
    // recent, its previous the least recent.
    Slot* m_first_open_file = nullptr;
    std::size_t m_num_open_files = 0;
    const std::size_t m_max_open_files;
    const bool m_disable_sync_to_disk;
    util::Logger& m_logger;

    friend class Slot;
};

// One local file of the cache, closed or open. Owned by a session owner;
// event loop thread only.
class ClientFileAccessCache::Slot {
public:
    Slot(ClientFileAccessCache&, std::string path, util::Optional<std::array<char, 64>> encryption_key = util::none,
         std::shared_ptr<sync::ChangesetCooker> cooker = nullptr);
    // Closes the file without a log line.
    ~Slot() noexcept;

    // Opens the file if need be and marks it as used most recently. The
    // history and the session stay valid until another slot is accessed.
    // Failures to open propagate; the cache is then as before, except for a
    // file closed to make room.
    void access();
    void close();

    bool is_open() const noexcept
    {
        return bool(m_shared_group);
    }
    sync::ClientHistoryBase& get_history() noexcept
    {
        return *m_history;
    }
    SharedGroup& get_shared_group() noexcept
    {
        return *m_shared_group;
    }
    const std::string& get_path() const noexcept
    {
        return m_path;
    }
    // The next slot in order of use, for tests of the order.
    Slot* next_open_file() const noexcept
    {
        return m_next_open_file;
    }

private:
    const std::string m_path;
    ClientFileAccessCache& m_cache;
    // Both null exactly while closed.
    Slot* m_prev_open_file = nullptr;
    Slot* m_next_open_file = nullptr;
    std::unique_ptr<sync::ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_shared_group;
    const util::Optional<std::array<char, 64>> m_encryption_key;
    const std::shared_ptr<sync::ChangesetCooker> m_changeset_cooker;

    void open();
    void do_close() noexcept;
    void unlink() noexcept;
    void insert_first() noexcept;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CLIENT_FILE_ACCESS_CACHE_HPP
