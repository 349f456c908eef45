// A client history for the transformer in tests: local changesets and the
// entries of integrated server changesets, in memory, with version =
// position + 1. Counts what the transformer reads and stores.
#ifndef TESSEL_TEST_SYNC_TRANSFORM_HISTORY_SUPPORT_HPP
#define TESSEL_TEST_SYNC_TRANSFORM_HISTORY_SUPPORT_HPP

#include <tessel/sync/transform.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel::test {

class TestTransformHistory : public sync::TransformHistory {
public:
    struct Entry {
        uint64_t origin_timestamp = 0;
        // 0 for a local changeset.
        uint64_t origin_file_ident = 0;
        uint64_t remote_version = 0;
        std::string committed;
        std::optional<std::string> reciprocal;
    };
    std::vector<Entry> entries;
    mutable int num_gets = 0;
    std::vector<uint64_t> stored_versions;

    void add_local(std::string committed, uint64_t timestamp, uint64_t remote_version)
    {
        entries.push_back(Entry{timestamp, 0, remote_version, std::move(committed), std::nullopt});
    }
    // The entry an integration of server changesets makes.
    void add_remote(uint64_t origin_file_ident, uint64_t remote_version)
    {
        entries.push_back(Entry{0, origin_file_ident, remote_version, std::string(), std::nullopt});
    }
    version_type current_version() const noexcept
    {
        return entries.size();
    }
    // The local changeset of the version as the transformer left it.
    const std::string& current_bytes(version_type v) const
    {
        const Entry& e = entries.at(v - 1);
        return e.reciprocal ? *e.reciprocal : e.committed;
    }

    version_type find_history_entry(version_type begin, version_type end,
                                    sync::HistoryEntry& entry) const noexcept override
    {
        for (version_type v = begin + 1; v <= end; ++v) {
            const Entry& e = entries.at(v - 1);
            if (e.origin_file_ident != 0 || e.committed.empty())
                continue;
            entry.origin_timestamp = e.origin_timestamp;
            entry.origin_file_ident = 0;
            entry.remote_version = e.remote_version;
            entry.changeset = BinaryData(e.committed.data(), e.committed.size());
            return v;
        }
        return 0;
    }
    ChunkedBinaryData get_reciprocal_transform(version_type v) const noexcept override
    {
        ++num_gets;
        const std::string& bytes = current_bytes(v);
        return BinaryData(bytes.data(), bytes.size());
    }
    void set_reciprocal_transform(version_type v, const char* data, size_t size) override
    {
        stored_versions.push_back(v);
        entries.at(v - 1).reciprocal = std::string(data, size);
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SYNC_TRANSFORM_HISTORY_SUPPORT_HPP
