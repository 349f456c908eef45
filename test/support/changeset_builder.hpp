/*
 * Lets a test write a changeset as one chained expression. Apart from s(), which returns an
 * interned string, the builder's methods push one instruction at the end of the public member cs
 * and return the builder, so the order of calls is the order of instructions. Nothing is checked
 * on the way, which leaves a test free to build changesets that make no sense. Row instructions
 * are given an object but no table, and list instructions neither object nor field, so table() and
 * field() have to come before them to say what they act on. The finished changeset is read
 * straight from cs.
 */
#ifndef TESSEL_TEST_SUPPORT_CHANGESET_BUILDER_HPP
#define TESSEL_TEST_SUPPORT_CHANGESET_BUILDER_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/instructions.hpp>

#include <cstdint>

namespace tessel::test {

using sync::Changeset;
using sync::Instruction;

// The first half of the id is fixed at zero, so the same number gives the same id in every
// builder: oid(7) is {0, 7} in two changesets meant to touch one object.
inline sync::ObjectID oid(uint64_t n)
{
    return sync::ObjectID{0, n};
}

// Builds a changeset instruction by instruction, naming strings as text.
struct ChangesetBuilder {
    Changeset cs;

    // Two builders made with the defaults carry the same timestamp and file ident; pass different
    // ones where a test must tell the origins apart.
    ChangesetBuilder(uint64_t timestamp = 1, uint64_t file_ident = 1)
    {
        cs.origin_timestamp = timestamp;
        cs.origin_file_ident = file_ident;
    }
    sync::InternString s(const char* text)
    {
        return cs.intern_string(text);
    }
    ChangesetBuilder& table(const char* name)
    {
        cs.push_back(Instruction::SelectTable{s(name)});
        return *this;
    }
    ChangesetBuilder& field(uint64_t object, const char* name, const char* target = nullptr)
    {
        Instruction::SelectField sf;
        sf.object = oid(object);
        sf.field = s(name);
        if (target)
            sf.link_target_table = s(target);
        cs.push_back(sf);
        return *this;
    }
    // Without pk the last two arguments are ignored: add_table("t", nullptr, type_String, true)
    // sets no key field at all.
    ChangesetBuilder& add_table(const char* name, const char* pk = nullptr, DataType pk_type = type_Int, bool nullable = false)
    {
        Instruction::AddTable at;
        at.table = s(name);
        if (pk) {
            at.has_primary_key = true;
            at.primary_key_field = s(pk);
            at.primary_key_type = pk_type;
            at.primary_key_nullable = nullable;
        }
        cs.push_back(at);
        return *this;
    }
    ChangesetBuilder& erase_table(const char* name)
    {
        cs.push_back(Instruction::EraseTable{s(name)});
        return *this;
    }
    ChangesetBuilder& clear_table()
    {
        cs.push_back(Instruction::ClearTable{});
        return *this;
    }
    // Leaves nullable and the container type as AddColumn initialises them; column() sets both.
    ChangesetBuilder& add_column(const char* name, DataType type, const char* target = nullptr)
    {
        Instruction::AddColumn ac;
        ac.field = s(name);
        ac.type = type;
        if (target)
            ac.link_target_table = s(target);
        cs.push_back(ac);
        return *this;
    }
    ChangesetBuilder& erase_column(const char* name)
    {
        cs.push_back(Instruction::EraseColumn{s(name)});
        return *this;
    }
    ChangesetBuilder& create(uint64_t object)
    {
        Instruction::CreateObject c;
        c.object = oid(object);
        cs.push_back(c);
        return *this;
    }
    ChangesetBuilder& erase(uint64_t object)
    {
        cs.push_back(Instruction::EraseObject{oid(object)});
        return *this;
    }
    ChangesetBuilder& set(uint64_t object, int64_t value, const char* field = "f")
    {
        Instruction::Set set;
        set.object = oid(object);
        set.field = s(field);
        set.payload = Instruction::Payload(value);
        cs.push_back(set);
        return *this;
    }
    // The field is fixed to "f", the default of set(), so the two meet on one cell unless set() is
    // given another name.
    ChangesetBuilder& add_int(uint64_t object, int64_t value)
    {
        Instruction::AddInteger ai;
        ai.object = oid(object);
        ai.field = s("f");
        ai.value = value;
        cs.push_back(ai);
        return *this;
    }
    // prior_size is the list's length before the insert, taken as given: appending to three
    // entries is list_insert(3, 3, v).
    ChangesetBuilder& list_insert(uint32_t ndx, uint32_t prior_size, int64_t value)
    {
        Instruction::ArrayInsert ins;
        ins.ndx = ndx;
        ins.prior_size = prior_size;
        ins.payload = Instruction::Payload(value);
        cs.push_back(ins);
        return *this;
    }
    ChangesetBuilder& list_insert_link(uint32_t ndx, uint64_t target)
    {
        Instruction::ArrayInsert ins;
        ins.ndx = ndx;
        // Makes every insert an append: ndx 2 claims a list of two entries.
        ins.prior_size = ndx;
        // The link names no target table, unlike that of set_link(); only the target passed to
        // field() does.
        ins.payload = Instruction::Payload(Instruction::Payload::Link{oid(target), sync::InternString{}});
        cs.push_back(ins);
        return *this;
    }
    // Pushes the instruction as it is, so strings it names should be interned through this
    // builder's s().
    ChangesetBuilder& add(const Instruction& instr)
    {
        cs.push_back(instr);
        return *this;
    }
    // Unlike the other setters, this one can mark the value as a default.
    ChangesetBuilder& set_payload(uint64_t object, Instruction::Payload payload, bool is_default = false)
    {
        Instruction::Set set;
        set.object = oid(object);
        set.field = s("f");
        set.payload = payload;
        set.is_default = is_default;
        cs.push_back(set);
        return *this;
    }
    ChangesetBuilder& set_link(uint64_t object, const char* target_table, uint64_t target, const char* field = "l")
    {
        Instruction::Set set;
        set.object = oid(object);
        set.field = s(field);
        set.payload = Instruction::Payload(Instruction::Payload::Link{oid(target), s(target_table)});
        cs.push_back(set);
        return *this;
    }
    ChangesetBuilder& set_nullified(uint64_t object, const char* field = "l")
    {
        Instruction::Set set;
        set.object = oid(object);
        set.field = s(field);
        // Only the type is set: this payload carries no value.
        set.payload.type = Instruction::Payload::type_ImplicitNullify;
        cs.push_back(set);
        return *this;
    }
    ChangesetBuilder& insert_text(uint64_t object, uint32_t pos, const char* text)
    {
        Instruction::InsertSubstring ins;
        ins.object = oid(object);
        ins.field = s("f");
        ins.pos = pos;
        // The inserted text goes in through append_string(), while field and table names are
        // interned.
        ins.value = cs.append_string(text);
        cs.push_back(ins);
        return *this;
    }
    ChangesetBuilder& erase_text(uint64_t object, uint32_t pos, uint32_t size)
    {
        Instruction::EraseSubstring es;
        es.object = oid(object);
        es.field = s("f");
        es.pos = pos;
        es.size = size;
        cs.push_back(es);
        return *this;
    }
    ChangesetBuilder& list_set(uint32_t ndx, uint32_t prior_size, Instruction::Payload payload)
    {
        Instruction::ArraySet as;
        as.ndx = ndx;
        as.prior_size = prior_size;
        as.payload = payload;
        cs.push_back(as);
        return *this;
    }
    // prior_size still counts the entry being erased: emptying a list of two from the front is
    // list_erase(0, 2), then list_erase(0, 1).
    ChangesetBuilder& list_erase(uint32_t ndx, uint32_t prior_size, bool implicit = false)
    {
        Instruction::ArrayErase ae;
        ae.ndx = ndx;
        ae.prior_size = prior_size;
        ae.implicit_nullify = implicit;
        cs.push_back(ae);
        return *this;
    }
    ChangesetBuilder& column(const char* name, DataType type, bool nullable, const char* target = nullptr,
               sync::ContainerType container = sync::ContainerType::None)
    {
        Instruction::AddColumn ac;
        ac.field = s(name);
        ac.type = type;
        ac.nullable = nullable;
        ac.container_type = container;
        if (target)
            ac.link_target_table = s(target);
        cs.push_back(ac);
        return *this;
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_CHANGESET_BUILDER_HPP
