// The column-clash rule for whoever serialises histories (a server, or a
// relay between clients): what it remembers of the schema changes it has
// integrated, as they were uploaded, so that of two concurrent creations of
// one column that describe it differently the later one is refused in every
// order the uploads can arrive in. The merge's own column check
// (check_same_column, transform.hpp) refuses such a pair only when the two
// creations meet; once an erasure of their class or column has emptied the
// first of them from the serialised history, a merge no longer meets it,
// and without this memory the outcome would depend on the order.
//
// The rules, each for a creation about to be integrated:
//  1. Two creations of one column clash when they are concurrent: neither
//     was made knowing the other (the other was integrated after the base
//     the creation was made on, and by another client file).
//  2. Concurrent creations clash only when they describe the column
//     differently, by the merge's own check and with its texts: type,
//     nullability, link target, container.
//  3. Creations made in different lives of their class, or of the column
//     within it, never clash: one was made after an erasure that the other
//     was concurrent with, and the merge voids the other by that erasure
//     before the two could meet.
//  4. A life ends with an erasure its maker knew of; concurrent erasures of
//     one life end the same life, so two makers that each erased a column
//     they shared agree on the next life.
//  5. An erasure or a creation counts as known to a change made later by
//     the same client file (its own history) or integrated at or before the
//     change's base.
//  6. A refused upload leaves nothing remembered: callers try a whole upload
//     on a copy and keep the copy only if every changeset passes.
//
// One owner, one thread at a time; copies are independent.
#ifndef TESSEL_SYNC_SCHEMA_MEMORY_HPP
#define TESSEL_SYNC_SCHEMA_MEMORY_HPP

#include <tessel/data_type.hpp>
#include <tessel/sync/changeset.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::sync {

class SchemaMemory {
public:
    using version_type = Changeset::version_type;
    using file_ident_type = Changeset::file_ident_type;

    // Checks `changeset`, about to be integrated at `server_version`, made on
    // server version `base` by client file `origin`, against what is
    // remembered, then remembers it. Throws TransformError with the
    // merge's text when one of its column creations clashes with a
    // concurrent one; what it had remembered of `changeset` by then stays,
    // so callers try a whole upload on a copy.
    void integrate(const Changeset& changeset, version_type server_version, version_type base,
                   file_ident_type origin);

    // The changeset `bytes` hold, or nothing when they hold no erasure or
    // column creation, or do not parse: a relay may carry bytes that are not
    // changesets, and only checks those that are.
    static std::optional<Changeset> parse(std::string_view bytes);

private:
    // A column created or erased, or a class erased (`column` empty).
    struct Event {
        std::string cls, column;
        bool creation = false;
        DataType type = type_Int;
        ContainerType container = ContainerType::None;
        bool nullable = false;
        std::string link_target;
        version_type server_version = 0;
        std::size_t index = 0; // position in its changeset
        version_type base = 0;
        file_ident_type origin = 0;
        // Which life of its class, and of the column within that, it was
        // made in: 1 + the life that the latest erasure its maker knew of
        // ended. Concurrent erasures of one life end the same life, so two
        // makers that each erased a column they shared agree on the next.
        unsigned class_life = 1, column_life = 1;
    };

    // Whether `x` was made knowing `erasure`: it was integrated by the time
    // x's maker last heard from the server, or its own file made it first.
    static bool saw(const Event& x, const Event& erasure) noexcept;
    // Sets x's lives from the erasures remembered so far.
    void place(Event& x) const;
    void check(const Event& creation) const;

    std::vector<Event> m_events;
};

} // namespace tessel::sync

#endif // TESSEL_SYNC_SCHEMA_MEMORY_HPP
