/*
 * Checks what compact_changesets removes from changesets, and when changeset_needs_compaction may
 * say that encoded bytes can go as they are. Builder appends one instruction per slot, compaction
 * empties slots in place, and remaining() lists those still filled, so an expected {0, 2} names
 * instructions by the order in which they were appended. Fixed cases pin down single rules. The
 * random tests then compare compaction with and without an erasure, the check on the bytes with
 * compaction itself, and a compacted changeset with its encoded and parsed form.
 */
#include <tessel/noinst/compact_changesets.hpp>

#include <tessel/impl/input_stream.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;
using sync::InternString;
using sync::ObjectID;

namespace {

// Builds a changeset the way a client's history holds it: one instruction
// per slot.
struct Builder {
    Changeset cs;

    // The number returned belongs to this changeset's string table only; the same name may have
    // another number in another Builder.
    InternString s(const char* name)
    {
        return cs.intern_string(name);
    }
    // Instructions on objects carry an object but no class, so the last selection decides which
    // class they belong to.
    Builder& select(const char* cls)
    {
        cs.push_back(Instruction::SelectTable{s(cls)});
        return *this;
    }
    // With a key, the low part of the id doubles as the integer key, so objects with different low
    // parts get different keys.
    Builder& create(ObjectID id, bool with_key = false)
    {
        Instruction::CreateObject i;
        i.object = id;
        i.has_primary_key = with_key;
        if (with_key)
            i.payload = Instruction::Payload(int64_t(id.lo));
        cs.push_back(i);
        return *this;
    }
    Builder& erase(ObjectID id)
    {
        cs.push_back(Instruction::EraseObject{id});
        return *this;
    }
    Builder& set(ObjectID id, const char* field, int64_t value)
    {
        Instruction::Set i;
        i.object = id;
        i.field = s(field);
        i.payload = Instruction::Payload(value);
        cs.push_back(i);
        return *this;
    }
    Builder& set_link(ObjectID id, const char* field, const char* target_class, ObjectID target)
    {
        Instruction::Set i;
        i.object = id;
        i.field = s(field);
        i.payload = Instruction::Payload(Instruction::Payload::Link{target, s(target_class)});
        cs.push_back(i);
        return *this;
    }
    Builder& add_int(ObjectID id, const char* field)
    {
        cs.push_back(Instruction::AddInteger{id, s(field), 1});
        return *this;
    }
    // List instructions name neither object nor field; they apply to the list selected last, so
    // this must come before insert_link.
    Builder& select_list(ObjectID id, const char* field, const char* target_class)
    {
        cs.push_back(Instruction::SelectField{id, s(field), s(target_class)});
        return *this;
    }
    // The caller keeps prior_size right: it is the length of the list before this insertion, so
    // two insertions into a list of three pass 3 and then 4.
    Builder& insert_link(uint32_t ndx, uint32_t prior_size, const char* target_class, ObjectID target)
    {
        Instruction::ArrayInsert i;
        i.ndx = ndx;
        i.prior_size = prior_size;
        i.payload = Instruction::Payload(Instruction::Payload::Link{target, s(target_class)});
        cs.push_back(i);
        return *this;
    }
    Builder& clear_table()
    {
        cs.push_back(Instruction::ClearTable{});
        return *this;
    }
};

// The slots that still hold an instruction.
std::vector<size_t> remaining(const Changeset& cs)
{
    // Emptied slots stay in the changeset, so the indices found here can be compared with those
    // from before compaction.
    std::vector<size_t> v;
    for (size_t i = 0; i < cs.slots().size(); ++i) {
        if (cs.slots()[i].size() != 0)
            v.push_back(i);
    }
    return v;
}

// Works on the caller's changeset itself, so a test can look into its slots afterwards.
std::vector<size_t> compact(Changeset& cs)
{
    _impl::compact_changesets(&cs, 1);
    return remaining(cs);
}

using V = std::vector<size_t>;
// The ids differ only in their low part. An id alone does not name an object: X in class C and X
// in class D are two objects.
const ObjectID X(5, 1), Y(5, 2), Z(5, 3);

TEST(CompactChangesets, ErasedObjectsVanishWithTheirInstructions)
{
    // Made here without key, pointed at by nothing left: it goes entirely,
    // and the selection is left alone at the end.
    Builder b;
    b.select("C").create(X).set(X, "a", 1).erase(X);
    EXPECT_EQ(compact(b.cs), V{0});

    // With a primary key the object's creation and erasure stay.
    Builder k;
    k.select("C").create(X, true).set(X, "a", 1).erase(X);
    // Slot 2, the Set, is the only one to go. The parentheses keep the preprocessor from splitting
    // the braces at their commas.
    EXPECT_EQ(compact(k.cs), (V{0, 1, 3}));

    // ClearTable erases every object of its class and stays itself.
    Builder c;
    c.select("C").create(X).set(X, "a", 1).clear_table();
    EXPECT_EQ(compact(c.cs), (V{0, 3}));
}

TEST(CompactChangesets, ObjectsStillPointedAtKeepTheirCreation)
{
    Builder b;
    // Slot 3 links Z in D to X, so X's creation in slot 1 must stay for the link to have a target.
    // Only the Set in slot 5 goes, being of no use once slot 6 erases X.
    b.select("C").create(X).select("D").set_link(Z, "to", "C", X).select("C").set(X, "a", 1).erase(X);
    EXPECT_EQ(compact(b.cs), (V{0, 1, 2, 3, 4, 6}));
}

TEST(CompactChangesets, ListsOfErasedObjectsKeepTheirFirstChangeAsAClear)
{
    Builder b;
    // Y is not created here, so its erasure in slot 4 stays. Of the two insertions, slot 3 goes
    // and slot 2 is turned into an ArrayClear.
    b.select("C")
        .select_list(Y, "list", "D")
        .insert_link(0, 3, "D", Z)
        .insert_link(1, 4, "D", Z)
        .erase(Y);
    EXPECT_EQ(compact(b.cs), (V{0, 1, 2, 4}));
    // The clear takes over the prior size of the insertion it replaces: the list had 3 elements
    // before slot 2, whatever slot 3 said.
    const Instruction& clear = b.cs.slots()[2][0];
    ASSERT_EQ(clear.type, Instruction::Type::ArrayClear);
    EXPECT_EQ(clear.get_as<Instruction::ArrayClear>().prior_size, 3u);
}

TEST(CompactChangesets, OverwrittenSetsGo)
{
    Builder twice;
    twice.select("C").set(X, "a", 1).set(X, "a", 2);
    EXPECT_EQ(compact(twice.cs), (V{0, 2}));

    Builder added;
    // AddInteger builds on the value the first Set left, so that Set may not go although a later
    // one overwrites the sum.
    added.select("C").set(X, "a", 1).add_int(X, "a").set(X, "a", 2);
    EXPECT_EQ(compact(added.cs), (V{0, 1, 2, 3}));

    Builder fields;
    fields.select("C").set(X, "a", 1).set(X, "b", 2);
    EXPECT_EQ(compact(fields.cs), (V{0, 1, 2}));

    // An erasure of another object beside them changes nothing of that.
    Builder beside_erasure;
    // Y's creation and erasure in slots 2 and 3 go as a pair, and X's first Set goes because slot
    // 4 overwrites it.
    beside_erasure.select("C").set(X, "a", 1).create(Y).erase(Y).set(X, "a", 2);
    EXPECT_EQ(compact(beside_erasure.cs), (V{0, 4}));

    // Across changesets, a later changeset's Set wins when it is not older.
    Builder first, second;
    first.select("C").set(X, "a", 1);
    second.select("C").set(X, "a", 2);
    // The array holds copies, so the results are read from both[], not from the builders.
    Changeset both[2] = {first.cs, second.cs};
    both[0].version = 1;
    both[1].version = 2;
    both[0].origin_timestamp = 10;
    both[1].origin_timestamp = 20;
    _impl::compact_changesets(both, 2);
    // The selection in slot 0 stays though its only user is gone, since no later selection in that
    // changeset replaces it.
    EXPECT_EQ(remaining(both[0]), V{0});
    EXPECT_EQ(remaining(both[1]), (V{0, 1}));

    // Names are numbered per changeset: the later one's "a" has the number
    // the earlier one's last field "b" had, and is still told apart.
    Builder earlier, later;
    earlier.select("C").set(X, "a", 1).set(Y, "b", 1);
    later.select("D").select("C").set(X, "a", 2);
    // "a" is the third name interned in the later changeset, as "b" is in the earlier one.
    // Matching fields by number would take X's Set for one of "b" and miss the overwrite.
    ASSERT_EQ(earlier.s("b"), later.s("a"));
    Changeset renumbered[2] = {earlier.cs, later.cs};
    renumbered[0].version = 1;
    renumbered[1].version = 2;
    _impl::compact_changesets(renumbered, 2);
    // X's Set of "a" goes from the earlier changeset and Y's Set of "b" stays. In the later one,
    // slot 0 goes because "D" is replaced before anything uses it.
    EXPECT_EQ(remaining(renumbered[0]), (V{0, 2}));
    EXPECT_EQ(remaining(renumbered[1]), (V{1, 2}));
}

TEST(CompactChangesets, UnusedSelectionsGo)
{
    Builder two;
    two.select("C").select("D").set(X, "a", 1);
    EXPECT_EQ(compact(two.cs), (V{1, 2}));

    Builder field_then_table;
    // The selection of C serves only the list selection, and that serves nothing before D is
    // selected, so both go.
    field_then_table.select("C").select_list(X, "l", "D").select("D").set(X, "a", 1);
    EXPECT_EQ(compact(field_then_table.cs), (V{2, 3}));

    Builder used;
    used.select("C").select_list(X, "l", "D");
    // An ArraySet needs the list selection, which in turn needs the table selection, so the whole
    // chain stays.
    Instruction::ArraySet set;
    set.payload = Instruction::Payload(Instruction::Payload::Link{Y, used.s("D")});
    used.cs.push_back(set);
    EXPECT_EQ(compact(used.cs), (V{0, 1, 2}));

    Builder trailing;
    trailing.select("C").set(X, "a", 1).select("D");
    EXPECT_EQ(compact(trailing.cs), (V{0, 1, 2}));

    Changeset empty;
    _impl::compact_changesets(&empty, 1);
    EXPECT_TRUE(empty.slots().empty());
}

// A changeset of a few objects of two classes: creations, Sets of a field
// under either of two spellings of its name in the string table, additions,
// lists and selections, and, if asked, erasures.
Changeset random_changeset(std::mt19937_64& rnd, bool erasures)
{
    const char* classes[] = {"A", "B"};
    Builder b;
    // Enters "f" by hand under the next free number instead of through intern_string. The Sets
    // below pick either this number or the one s("f") returns, so matching has to go by the text
    // of the name.
    const InternString other_f(uint32_t(b.cs.interned_strings().size()));
    b.cs.set_intern_string(other_f.value, b.cs.append_string("f"));
    b.select(classes[rnd() % 2]);
    // At most 11 instructions on three objects, few enough ids that the same field is often set
    // more than once.
    for (int i = 0, n = int(rnd() % 12); i < n; ++i) {
        const ObjectID id(5, rnd() % 3);
        // Without erasures the draw stops at 6, so the default branch is never reached.
        switch (rnd() % (erasures ? 8 : 7)) {
            case 0: b.select(classes[rnd() % 2]); break;
            case 1: b.create(id); break;
            case 2: {
                Instruction::Set set;
                set.object = id;
                set.field = rnd() % 2 ? other_f : b.s("f");
                set.payload = Instruction::Payload(int64_t(rnd() % 10));
                b.cs.push_back(set);
                break;
            }
            case 3: b.set(id, "g", int64_t(rnd() % 10)); break;
            case 4: b.add_int(id, "f"); break;
            case 5: b.select_list(id, "l", "A"); break;
            case 6: b.insert_link(0, uint32_t(rnd() % 5), "A", ObjectID(5, rnd() % 3)); break;
            default: b.erase(id); break;
        }
    }
    return b.cs;
}

// Changesets that erase no object may still overwrite a field, under either
// spelling of its name in the string table; compaction gives the same result
// as when an erasure of an unknown object at the end makes it index every
// object. Catches a shortcut that misses an overwritten Set.
TEST(CompactChangesets, ChangesetsWithoutErasuresCompactAsWithThem)
{
    std::mt19937_64 rnd(test::random_seed());
    for (int round = 0; round < 500; ++round) {
        std::vector<Changeset> changesets(1 + rnd() % 3);
        for (size_t c = 0; c < changesets.size(); ++c) {
            changesets[c] = random_changeset(rnd, false);
            changesets[c].version = c + 1;
            // Drawn apart from the version, so a later changeset can have the older timestamp:
            // versions 1 and 2 may come with timestamps 2 and 0.
            changesets[c].origin_timestamp = rnd() % 3;
        }
        std::vector<Changeset> indexed = changesets;
        // The random objects all have 5 as the first part of their id, so (99, 99) matches none of
        // them and the erasure can remove nothing.
        indexed.back().push_back(Instruction::EraseObject{ObjectID(99, 99)});
        // Kept for the failure message, which shows the input rather than what compaction left of
        // it.
        std::vector<Changeset> before = changesets;
        _impl::compact_changesets(changesets.data(), changesets.size());
        _impl::compact_changesets(indexed.data(), indexed.size());
        for (size_t c = 0; c < changesets.size(); ++c) {
            SCOPED_TRACE(testing::Message() << "round " << round << " changeset " << c << "\n" << before[c]);
            std::vector<size_t> expected = remaining(indexed[c]);
            // The added erasure sits in the last slot of the last changeset and has no counterpart
            // in the other copy.
            if (c + 1 == changesets.size())
                expected.pop_back(); // the erasure
            ASSERT_EQ(remaining(changesets[c]), expected);
        }
    }
}

// The check reads encoded bytes, not a Changeset, so the changeset is encoded first.
bool needs_compaction(const Changeset& cs)
{
    sync::ChangesetEncoder encoder;
    encoder.encode_single(cs);
    return _impl::changeset_needs_compaction(encoder.buffer().data(), encoder.buffer().size());
}

// The bytes of a changeset that compaction would leave as it is may go as
// they are; those of any other must be compacted.
TEST(CompactChangesets, BytesNeedCompactionWhenItWouldChangeThem)
{
    std::mt19937_64 rnd(test::random_seed());
    int untouched = 0;
    for (int round = 0; round < 1000; ++round) {
        Changeset cs = random_changeset(rnd, rnd() % 2);
        Changeset compacted = cs;
        _impl::compact_changesets(&compacted, 1);
        // Only one direction is tested: "not needed" must mean that compaction changes nothing.
        // "Needed" may also be said when nothing would change, as for the changeset without
        // instructions below.
        if (!needs_compaction(cs)) {
            ++untouched;
            ASSERT_EQ(remaining(compacted), remaining(cs)) << "round " << round << "\n" << cs;
            // Equal slot numbers are not enough, since compaction can also rewrite an instruction
            // in its slot, as it does with ArrayClear.
            ASSERT_EQ(compacted, cs) << "round " << round << "\n" << cs;
        }
    }
    // The shortcut is taken often enough to be tried.
    EXPECT_GT(untouched, 100);

    struct Case {
        const char* what;
        Changeset cs;
        bool needed;
    };
    Builder created, twice, erased, cleared, tables, fields, none, many, many_twice, in_a_row, after_another;
    // Y's second Set of "a" directly follows the first, with objects otherwise in ascending order.
    in_a_row.select("C").create(X).set(X, "a", 1).create(Y).set(Y, "a", 1).set(Y, "a", 2);
    // Here Y's "b" stands between the two Sets of "a", so comparing each Set only with the one
    // before it would miss the repeat.
    after_another.select("C").set(X, "a", 1).set(Y, "a", 1).set(Y, "b", 1).set(Y, "a", 2).set(Z, "a", 1);
    // The selections at the end have no users but are not replaced either, so they do not call for
    // compaction.
    created.select("C").create(X).set(X, "a", 1).create(Y).set(Y, "a", 1).select("D").select_list(X, "l", "D");
    // Thousands of fields, each set once, and the same with one of them set
    // again far from its first Set, after other fields of its object.
    for (Builder* b : {&many, &many_twice}) {
        b->select("C");
        for (uint64_t i = 1; i <= 3000; ++i)
            b->create(ObjectID(5, i)).set(ObjectID(5, i), "a", 1).set(ObjectID(5, i), "b", 2);
    }
    // The Set in D has the id of C's first object but is no repeat, as the class differs. The one
    // real repeat is "a" of object 1234.
    many_twice.select("D").set(X, "a", 1).select("C").set(ObjectID(5, 1234), "a", 3);
    // The Set in D lies between two Sets of the same field in C, so the check has to remember C's
    // Sets across a change of class.
    twice.select("C").set(X, "a", 1).select("D").set(X, "a", 1).select("C").set(X, "a", 2);
    erased.select("C").set(X, "a", 1).erase(Y);
    cleared.select("C").clear_table();
    tables.select("C").select("D").set(X, "a", 1);
    // X's list selection is replaced by Y's before any list instruction uses it.
    fields.select("C").select_list(X, "l", "D").select_list(Y, "l", "D").set(X, "a", 1);
    const Case cases[] = {
        {"new objects, trailing selections", created.cs, false},
        {"a field set twice in one class", twice.cs, true},
        {"an erased object", erased.cs, true},
        {"a cleared table", cleared.cs, true},
        {"a table selection replaced", tables.cs, true},
        {"a list selection replaced", fields.cs, true},
        {"no instructions", none.cs, true},
        {"thousands of fields set once", many.cs, false},
        {"one of thousands of fields set twice", many_twice.cs, true},
        {"objects in order, a field set twice in a row", in_a_row.cs, true},
        {"objects in order, a field set again after another", after_another.cs, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(needs_compaction(c.cs), c.needed) << c.what;
}

// Valid changesets of random objects, compacted: never more instructions,
// never an instruction kind that was not there (ArrayClear apart), and the
// result encodes and parses.
TEST(CompactChangesets, RandomChangesetsStayValid)
{
    std::mt19937_64 rnd(test::random_seed());
    const char* classes[] = {"A", "B"};
    const char* fields[] = {"f", "g"};
    for (int round = 0; round < 300; ++round) {
        std::vector<Changeset> changesets(1 + rnd() % 3);
        for (size_t c = 0; c < changesets.size(); ++c) {
            Builder b;
            b.select(classes[rnd() % 2]);
            // Says whether the last selection was a list. List instructions are generated only
            // then, because without a list they would have nothing to apply to.
            bool list_selected = false;
            for (int i = 0, n = int(rnd() % 30); i < n; ++i) {
                const ObjectID id(5, rnd() % 4);
                switch (rnd() % 9) {
                    case 0: b.select(classes[rnd() % 2]); list_selected = false; break;
                    case 1: b.create(id, rnd() % 3 == 0); break;
                    case 2: b.erase(id); break;
                    case 3: b.set(id, fields[rnd() % 2], int64_t(rnd() % 10)); break;
                    case 4: b.set_link(id, "to", classes[rnd() % 2], ObjectID(5, rnd() % 4)); break;
                    case 5: b.add_int(id, fields[rnd() % 2]); break;
                    case 6: b.select_list(id, "l", "A"); list_selected = true; break;
                    case 7:
                        if (list_selected)
                            b.insert_link(0, uint32_t(rnd() % 5), "A", ObjectID(5, rnd() % 4));
                        break;
                    default:
                        // The prior size is at least 1 because the erasure takes element 0; the
                        // insertion above may start from an empty list.
                        if (list_selected)
                            b.cs.push_back(Instruction::ArrayErase{0, uint32_t(1 + rnd() % 5), false});
                        else
                            b.clear_table();
                        break;
                }
            }
            changesets[c] = b.cs;
            changesets[c].version = c + 1;
            changesets[c].origin_timestamp = rnd() % 3;
        }
        std::vector<Changeset> before = changesets;
        _impl::compact_changesets(changesets.data(), changesets.size());
        for (size_t c = 0; c < changesets.size(); ++c) {
            SCOPED_TRACE(testing::Message() << "round " << round << " changeset " << c << "\n" << before[c]);
            // The number of slots must not change, or slot i would no longer be comparable with
            // slot i of the input.
            ASSERT_EQ(changesets[c].slots().size(), before[c].slots().size());
            for (size_t i = 0; i < changesets[c].slots().size(); ++i) {
                const auto& slot = changesets[c].slots()[i];
                ASSERT_LE(slot.size(), 1u);
                // The size is tested first because an emptied slot has no element 0 to look at.
                if (slot.size() == 1 && slot[0].type != before[c].slots()[i][0].type) {
                    ASSERT_EQ(slot[0].type, Instruction::Type::ArrayClear);
                }
            }
            sync::ChangesetEncoder encoder;
            encoder.encode_single(changesets[c]);
            // The stream is given a pointer into the encoder's buffer, so the encoder has to live
            // until parsing is done.
            _impl::SimpleNoCopyInputStream in(encoder.buffer().data(), encoder.buffer().size());
            Changeset parsed;
            sync::parse_changeset(in, parsed);
            ASSERT_EQ(parsed, changesets[c]);
        }
    }
}

} // namespace
