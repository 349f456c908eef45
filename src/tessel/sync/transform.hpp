// The merge of concurrent changesets.
#ifndef TESSEL_SYNC_TRANSFORM_HPP
#define TESSEL_SYNC_TRANSFORM_HPP

#include <stdexcept>
#include <string>

namespace tessel::sync {

// Two changesets that cannot be merged, or a change that no changeset can
// express.
class TransformError : public std::runtime_error {
public:
    explicit TransformError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

} // namespace tessel::sync

#endif // TESSEL_SYNC_TRANSFORM_HPP
