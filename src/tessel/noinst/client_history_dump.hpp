// A readable account of the client history stored in a synchronised file,
// for people and tests: the identity, progress and counter slots of the
// history root, then every sync-history entry. A read that met damage is
// refused (InvalidDatabase) and prints nothing.
#ifndef TESSEL_NOINST_CLIENT_HISTORY_DUMP_HPP
#define TESSEL_NOINST_CLIENT_HISTORY_DUMP_HPP

#include <ostream>

namespace tessel {
class Group;
namespace _impl {

// Writes "slot N: V" for root slots 1 to 12, then one line per entry:
// "version V origin O remote R changeset HEX". A file without client
// history gives "no client history". Returns false for that case.
bool dump_client_history(Group& group, std::ostream& out);

} // namespace _impl
} // namespace tessel

#endif // TESSEL_NOINST_CLIENT_HISTORY_DUMP_HPP
