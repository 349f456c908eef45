/*
 * Turns the bytes of a received changeset into a parsed Changeset, and hands out a transformer
 * whose transform step leaves changesets unchanged. parse_remote_changeset parses first and then
 * copies the versions and origin from the received record, so none of these is set here when the
 * parse throws.
 */
#include <tessel/sync/transformer.hpp>

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::sync {

namespace {

// Until concurrent changes are merged, received changesets apply as they
// came.
class PassThroughTransformer : public Transformer {
public:
    void transform_remote_changesets(file_ident_type local_file_ident, version_type, Changeset*, size_t,
                                     util::Logger*) override
    {
        TESSEL_ASSERT(local_file_ident != 0);
    }
};

} // namespace

std::unique_ptr<Transformer> make_transformer()
{
    return std::make_unique<PassThroughTransformer>();
}

void parse_remote_changeset(const Transformer::RemoteChangeset& remote, Changeset& out)
{
    TESSEL_ASSERT(remote.origin_file_ident != 0);
    ChunkedBinaryInputStream in(remote.data);
    try {
        parse_changeset(in, out);
    }
    catch (const BadChangesetError& e) {
        throw TransformError(e.what());
    }
    out.version = remote.remote_version;
    // Local and remote trade places: the version is named from the other end of the exchange.
    out.last_integrated_remote_version = remote.last_integrated_local_version;
    out.origin_timestamp = remote.origin_timestamp;
    out.origin_file_ident = remote.origin_file_ident;
}

} // namespace tessel::sync
