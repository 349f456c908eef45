#ifndef TESSEL_SYNC_HISTORY_HPP
#define TESSEL_SYNC_HISTORY_HPP

namespace tessel::sync {

// The layout version of the client history kept in a synchronised file; a
// state download asks the server for a file of at least this version.
constexpr int get_client_history_schema_version() noexcept
{
    return 2;
}

} // namespace tessel::sync

#endif // TESSEL_SYNC_HISTORY_HPP
