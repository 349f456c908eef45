#ifndef TESSEL_OBJECT_STORE_SCHEMA_MODE_HPP
#define TESSEL_OBJECT_STORE_SCHEMA_MODE_HPP

#include <cstdint>

namespace tessel {

// How a schema given by the caller is applied to the file; stored in one byte.
enum class SchemaMode : uint8_t {
    // The version may not go down; every difference is written, with the
    // migration function when one is given.
    Automatic = 0,
    // Opened as a read-only group without a session or lock file; nothing is
    // written and the file must already fit the schema.
    Immutable = 1,
    // Opened as a session; nothing is written and the file must already fit.
    ReadOnly = 2,
    // A file that needs a migration, or has an older format, is deleted and
    // created anew.
    ResetFile = 3,
    // Only additive changes; versions need not grow.
    Additive = 4,
    // Changes only with a growing version, and never without a migration.
    Manual = 5,
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SCHEMA_MODE_HPP
