// What the history needs of the merge of received changesets with local
// ones: the received form of a changeset, its parse, and the transformer
// interface. The transformer made here leaves changesets as they are.
#ifndef TESSEL_SYNC_TRANSFORMER_HPP
#define TESSEL_SYNC_TRANSFORMER_HPP

#include <tessel/chunked_binary.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/sync/transform.hpp>

#include <memory>

namespace tessel {
namespace util {
class Logger;
}
namespace sync {

class Changeset;

class Transformer {
public:
    struct RemoteChangeset {
        version_type remote_version = 0;
        version_type last_integrated_local_version = 0;
        ChunkedBinaryData data;
        timestamp_type origin_timestamp = 0;
        file_ident_type origin_file_ident = 0;
        size_t original_changeset_size = 0;
    };

    virtual ~Transformer() = default;

    // Rewrites the received changesets in place against the local changes
    // each of them has not seen. Throws TransformError when they cannot be
    // merged.
    virtual void transform_remote_changesets(file_ident_type local_file_ident, version_type current_local_version,
                                             Changeset* changesets, size_t num_changesets,
                                             util::Logger* logger) = 0;
};

std::unique_ptr<Transformer> make_transformer();

// Parses the received bytes and takes over the changeset's versions and
// origin. A malformed changeset throws TransformError with the parser's
// reason.
void parse_remote_changeset(const Transformer::RemoteChangeset&, Changeset&);

} // namespace sync
} // namespace tessel

#endif // TESSEL_SYNC_TRANSFORMER_HPP
