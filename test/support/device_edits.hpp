// Two devices that appended to one list, or typed at the end of one text,
// each while the other did: the changesets each made, for the merge's
// work test and benchmark.
#ifndef TESSEL_TEST_SUPPORT_DEVICE_EDITS_HPP
#define TESSEL_TEST_SUPPORT_DEVICE_EDITS_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/instructions.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel::test {

// Who made their edits earlier: our device, both in turn, or theirs.
enum class EditOrder { ours_older, interleaved, ours_newer };

// What a device does to the list (or text) besides appending.
enum class EditShape {
    appends,      // only appends
    one_inside,   // one insertion halfway, into the middle of its own appends (and of a word)
    one_at_top,   // one insertion halfway, at the top
    prepends,     // every insertion at the top
    begun_empty,  // the list or text started empty, one insertion inside
    then_set,     // appends, then a set of an appended element (or of the whole text)
    then_move,    // appends, then a move of an appended element to the top
    then_swap,    // appends, then a swap of two appended elements
};

// One device's appends to the list (or typing at the end of the text) of
// object 1 of class A, each in a changeset of its own (version 1 on for
// ours, 100000 on for theirs), on a list of 10 elements (or a text of 10
// bytes) both devices started from, with what `shape` adds.
inline std::vector<sync::Changeset> device_edits(size_t count, bool list, bool ours, EditOrder order,
                                                 EditShape shape = EditShape::appends)
{
    std::vector<sync::Changeset> out;
    const uint64_t file_ident = ours ? 1 : 2;
    uint32_t size = shape == EditShape::begun_empty ? 0 : 10;
    const uint32_t base = size;
    const bool last_edits =
        shape == EditShape::then_set || shape == EditShape::then_move || shape == EditShape::then_swap;
    for (size_t i = 0; i < count; ++i) {
        uint64_t timestamp = 0;
        switch (order) {
            case EditOrder::ours_older: timestamp = ours ? i : count + i; break;
            case EditOrder::interleaved: timestamp = 2 * i + (ours ? 1 : 2); break;
            case EditOrder::ours_newer: timestamp = ours ? count + i : i; break;
        }
        sync::Changeset cs;
        cs.origin_timestamp = timestamp;
        cs.origin_file_ident = file_ident;
        cs.version = ours ? 1 + i : 100000 + i;
        cs.push_back(sync::Instruction::SelectTable{cs.intern_string("A")});
        uint32_t at = size;
        if (shape == EditShape::prepends || (shape == EditShape::one_at_top && i == count / 2))
            at = 0;
        else if ((shape == EditShape::one_inside || shape == EditShape::begun_empty) && i == count / 2)
            // Halfway through its own appends; in a text, inside a word
            // (every seventh insertion types one, the others a letter).
            at = base + (list ? uint32_t(i / 2) : uint32_t(i / 2 / 7 * 11 + 2));
        if (list) {
            sync::Instruction::SelectField sf;
            sf.object = sync::ObjectID{0, 1};
            sf.field = cs.intern_string("list");
            cs.push_back(sf);
            if (last_edits && i + 1 == count && size > base + 2) {
                if (shape == EditShape::then_set) {
                    sync::Instruction::ArraySet set;
                    set.ndx = size - 2;
                    set.prior_size = size;
                    set.payload = sync::Instruction::Payload(int64_t(file_ident << 32 | 0xffffffff));
                    cs.push_back(set);
                }
                else if (shape == EditShape::then_move) {
                    cs.push_back(sync::Instruction::ArrayMove{size - 2, 0});
                }
                else {
                    cs.push_back(sync::Instruction::ArraySwap{base + 1, size - 2});
                }
            }
            else {
                sync::Instruction::ArrayInsert ins;
                ins.ndx = at;
                ins.prior_size = size;
                ins.payload = sync::Instruction::Payload(int64_t(file_ident << 32 | i));
                cs.push_back(ins);
                ++size;
            }
        }
        else if (last_edits && i + 1 == count) {
            // The whole text set anew.
            sync::Instruction::Set set;
            set.object = sync::ObjectID{0, 1};
            set.field = cs.intern_string("text");
            set.payload = sync::Instruction::Payload(cs.append_string(ours ? "ours" : "theirs"));
            cs.push_back(set);
        }
        else {
            // A word now and then, mostly a letter.
            const char* typed = i % 7 == 0 ? "word " : i % 2 ? "b" : "a";
            sync::Instruction::InsertSubstring insert;
            insert.object = sync::ObjectID{0, 1};
            insert.field = cs.intern_string("text");
            insert.pos = at;
            insert.value = cs.append_string(typed);
            size += uint32_t(std::strlen(typed));
            cs.push_back(insert);
        }
        out.push_back(std::move(cs));
    }
    return out;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_DEVICE_EDITS_HPP
