/*
 * Limits how many local files are open at once by linking the open slots into a circle ordered by
 * use. Slot::access is the way in: it moves an open slot to the front, or closes the least recent
 * one when the limit is reached and then opens its own file. The slots change the cache's list
 * head and count themselves, so the cache must outlive them.
 */
#include <tessel/noinst/client_file_access_cache.hpp>

#include <tessel/util/assert.hpp>

namespace tessel::_impl {

using Slot = ClientFileAccessCache::Slot;

ClientFileAccessCache::ClientFileAccessCache(long max_open_files, bool disable_sync_to_disk, util::Logger& logger)
    : m_max_open_files(std::size_t(max_open_files))
    , m_disable_sync_to_disk(disable_sync_to_disk)
    , m_logger(logger)
{
    // With a limit of 0, access() would look for a slot to close while the list is empty; a
    // negative value would turn into a huge limit.
    TESSEL_ASSERT(max_open_files >= 1);
}

ClientFileAccessCache::~ClientFileAccessCache() noexcept
{
    TESSEL_ASSERT(!m_first_open_file);
}

Slot::Slot(ClientFileAccessCache& cache, std::string path, util::Optional<std::array<char, 64>> encryption_key,
           std::shared_ptr<sync::ChangesetCooker> cooker)
    : m_path(std::move(path))
    , m_cache(cache)
    , m_encryption_key(std::move(encryption_key))
    , m_changeset_cooker(std::move(cooker))
{
}

Slot::~Slot() noexcept
{
    do_close();
}

void Slot::access()
{
    if (is_open()) {
        m_cache.m_logger.trace("Using already open Tessel file: %1", m_path);
        if (m_cache.m_first_open_file != this) {
            unlink();
            insert_first();
        }
        return;
    }
    // Room is made before opening, so the count does not pass the limit. With a limit of 2 and A
    // used after B, accessing C closes B, the slot before A in the circle, and leaves C, A.
    if (m_cache.m_num_open_files >= m_cache.m_max_open_files) {
        Slot* least_recent = m_cache.m_first_open_file->m_prev_open_file;
        m_cache.m_logger.debug("Closing Tessel file: %1", least_recent->m_path);
        least_recent->do_close();
    }
    open();
}

void Slot::close()
{
    if (!is_open())
        return;
    m_cache.m_logger.debug("Closing Tessel file: %1", m_path);
    do_close();
}

void Slot::open()
{
    m_cache.m_logger.debug("Opening Tessel file: %1", m_path);
    sync::ClientHistoryConfig config;
    config.is_sync_agent = true;
    config.changeset_cooker = m_changeset_cooker;
    std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(m_path, std::move(config));
    SessionOptions options;
    options.durability = m_cache.m_disable_sync_to_disk ? Durability::NoSync : Durability::Full;
    // The options get a pointer into the slot's own key, which stays in place as long as the slot.
    if (m_encryption_key)
        options.encryption_key = m_encryption_key->data();
    options.allow_file_format_upgrade = true;
    // Nothing changes in the slot or the list before the file is open.
    auto shared_group = std::make_unique<SharedGroup>(*history, options);
    m_shared_group.reset();
    m_history = std::move(history);
    m_shared_group = std::move(shared_group);
    insert_first();
    ++m_cache.m_num_open_files;
}

void Slot::do_close() noexcept
{
    if (!is_open())
        return;
    TESSEL_ASSERT(m_prev_open_file && m_next_open_file && m_history);
    --m_cache.m_num_open_files;
    unlink();
    // The session was built on the history by reference, so it has to go first.
    m_shared_group.reset();
    m_history.reset();
}

void Slot::unlink() noexcept
{
    // A slot that is its own neighbour is the last one open, and the circle becomes empty.
    if (m_next_open_file == this) {
        m_cache.m_first_open_file = nullptr;
    }
    else {
        if (m_cache.m_first_open_file == this)
            m_cache.m_first_open_file = m_next_open_file;
        m_prev_open_file->m_next_open_file = m_next_open_file;
        m_next_open_file->m_prev_open_file = m_prev_open_file;
    }
    m_prev_open_file = nullptr;
    m_next_open_file = nullptr;
}

void Slot::insert_first() noexcept
{
    Slot* first = m_cache.m_first_open_file;
    if (!first) {
        m_prev_open_file = this;
        m_next_open_file = this;
    }
    else {
        // The old first slot's previous link is the least recent slot; it must be read here before
        // the last step of this branch overwrites it.
        m_prev_open_file = first->m_prev_open_file;
        m_next_open_file = first;
        m_prev_open_file->m_next_open_file = this;
        first->m_prev_open_file = this;
    }
    m_cache.m_first_open_file = this;
}

} // namespace tessel::_impl
