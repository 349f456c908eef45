#include <tessel/sync/schema_memory.hpp>

#include <tessel/impl/input_stream.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/transform.hpp>

#include <algorithm>
#include <tuple>

namespace tessel::sync {

namespace {

std::string text(StringData s)
{
    return std::string(s.data(), s.size());
}

// Notes whether the instructions hold an erasure or a column creation; it
// keeps no strings, so a large changeset of objects costs the server only
// one pass over its bytes.
class SchemaChangeScan : public InstructionHandler {
public:
    bool found = false;

    void set_intern_string(uint32_t, StringBufferRange) override {}
    StringBufferRange add_string_range(StringData data) override
    {
        return StringBufferRange{0, uint32_t(data.size())};
    }
    void operator()(const Instruction& instr) override
    {
        using Type = Instruction::Type;
        found = found || instr.type == Type::EraseTable || instr.type == Type::EraseColumn ||
                instr.type == Type::AddColumn;
    }
};

} // namespace

std::optional<Changeset> SchemaMemory::parse(std::string_view bytes)
{
    try {
        SchemaChangeScan scan;
        _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
        _impl::ChangesetParser().parse(in, scan);
        if (!scan.found)
            return std::nullopt;
    }
    catch (const BadChangesetError&) {
        return std::nullopt;
    }
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    Changeset changeset;
    try {
        parse_changeset(in, changeset);
    }
    catch (const BadChangesetError&) {
        return std::nullopt;
    }
    return changeset;
}

// Rule 5.
bool SchemaMemory::saw(const Event& x, const Event& erasure) noexcept
{
    if (erasure.server_version <= x.base)
        return true;
    return erasure.origin == x.origin &&
           std::tie(erasure.server_version, erasure.index) < std::tie(x.server_version, x.index);
}

// Rule 4.
void SchemaMemory::place(Event& x) const
{
    for (const Event& e : m_events) {
        if (e.column.empty() && e.cls == x.cls && saw(x, e))
            x.class_life = std::max(x.class_life, e.class_life + 1);
    }
    if (x.column.empty())
        return;
    for (const Event& e : m_events) {
        if (!e.creation && e.cls == x.cls && e.column == x.column && e.class_life == x.class_life && saw(x, e))
            x.column_life = std::max(x.column_life, e.column_life + 1);
    }
}

// Rules 1 to 3 of the header: two creations of one column clash when they
// are concurrent (each made without the other) and describe it differently,
// unless they were made in different lives of the class or of the column:
// then one was made after an erasure the other was concurrent with, and the
// merge voids the other by that erasure before the two can meet.
void SchemaMemory::check(const Event& creation) const
{
    for (const Event& other : m_events) {
        if (!other.creation || other.cls != creation.cls || other.column != creation.column)
            continue;
        if (other.server_version <= creation.base || other.origin == creation.origin)
            continue;
        if (other.class_life != creation.class_life || other.column_life != creation.column_life)
            continue;
        check_same_column(creation.cls, creation.column,
                                {other.type, other.nullable, other.link_target, other.container},
                                {creation.type, creation.nullable, creation.link_target, creation.container});
    }
}

void SchemaMemory::integrate(const Changeset& changeset, version_type server_version, version_type base,
                             file_ident_type origin)
{
    using Type = Instruction::Type;
    std::string selected;
    std::size_t index = 0;
    for (auto it = changeset.begin(); it != changeset.end(); ++it, ++index) {
        const Instruction& instr = *it;
        Event e;
        e.server_version = server_version;
        e.index = index;
        e.base = base;
        e.origin = origin;
        switch (instr.type) {
            case Type::SelectTable:
                selected = text(changeset.get_string(instr.get_as<Instruction::SelectTable>().table));
                continue;
            case Type::EraseTable:
                e.cls = text(changeset.get_string(instr.get_as<Instruction::EraseTable>().table));
                break;
            case Type::EraseColumn:
                e.cls = selected;
                e.column = text(changeset.get_string(instr.get_as<Instruction::EraseColumn>().field));
                break;
            case Type::AddColumn: {
                const auto& add = instr.get_as<Instruction::AddColumn>();
                e.cls = selected;
                e.column = text(changeset.get_string(add.field));
                e.creation = true;
                e.type = add.type;
                e.container = add.container_type;
                e.nullable = add.nullable;
                if (add.type == type_Link || add.type == type_LinkList)
                    e.link_target = text(changeset.get_string(add.link_target_table));
                break;
            }
            default: continue;
        }
        place(e);
        if (e.creation)
            check(e);
        m_events.push_back(std::move(e));
    }
}

} // namespace tessel::sync
