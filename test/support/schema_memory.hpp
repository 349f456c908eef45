// What a test server remembers of the schema changes it integrated, as they
// were uploaded: the columns each changeset created and the classes and
// columns it erased, with the server version it took and its origin. The
// merge alone cannot catch two concurrent creations of one column with
// different descriptions once an erasure of their class has emptied the
// first of them in the server's history; this memory still holds the first
// and refuses the second as the merge refuses a clash, so the later of two
// clashing creations is refused in every server order.
//
// One owner, one thread at a time; copies are independent, so an upload can
// be tried on a copy and kept only if all of it passes.

#ifndef TESSEL_TEST_SUPPORT_SCHEMA_MEMORY_HPP
#define TESSEL_TEST_SUPPORT_SCHEMA_MEMORY_HPP

#include <tessel/data_type.hpp>
#include <tessel/sync/changeset.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::test {

class SchemaMemory {
public:
    using version_type = sync::Changeset::version_type;
    using file_ident_type = sync::Changeset::file_ident_type;

    // Checks `changeset`, about to be integrated at `server_version`, made on
    // server version `base` by client file `origin`, against what is
    // remembered, then remembers it. Throws sync::TransformError with the
    // merge's text when one of its column creations clashes with a
    // concurrent one; what it had remembered of `changeset` by then stays,
    // so callers try a whole upload on a copy.
    void integrate(const sync::Changeset& changeset, version_type server_version, version_type base,
                   file_ident_type origin);

    // The changeset `bytes` hold, or nothing when they hold no erasure or
    // column creation, or do not parse: a relay may carry bytes that are not
    // changesets, and only checks those that are.
    static std::optional<sync::Changeset> parse(std::string_view bytes);

private:
    // A column created or erased, or a class erased (`column` empty).
    struct Event {
        std::string cls, column;
        bool creation = false;
        DataType type = type_Int;
        sync::ContainerType container = sync::ContainerType::None;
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

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SCHEMA_MEMORY_HPP
