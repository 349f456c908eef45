// Runs of insertions merged as a whole against the pairwise walk that meets
// every pair: the same changesets, prior sizes, dirty flags and refusals.
#include <tessel/sync/transform.hpp>

#include "support/changeset_builder.hpp"
#include "support/device_edits.hpp"
#include "support/fuzz_budget.hpp"
#include "support/random_seed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using _impl::TransformerImpl;
using sync::Changeset;
using sync::Instruction;

namespace {

using CS = test::ChangesetBuilder;

struct Outcome {
    std::vector<Changeset> theirs, ours;
    std::string error;
    uint64_t merges = 0; // as reported
};

struct MergeCounter : sync::Transformer::Reporter {
    uint64_t merges = 0;
    void report_merges(uint64_t n) override
    {
        merges += n;
    }
};

Outcome merge(const std::vector<Changeset>& theirs, const std::vector<Changeset>& ours, bool whole_runs)
{
    Outcome out{theirs, ours, {}};
    std::vector<Changeset*> our_ptrs;
    for (Changeset& cs : out.ours)
        our_ptrs.push_back(&cs);
    TransformerImpl transformer;
    transformer.set_merge_insert_runs(whole_runs);
    MergeCounter reporter;
    try {
        transformer.merge_changesets(1, out.theirs.data(), out.theirs.size(), our_ptrs.data(), our_ptrs.size(),
                                     &reporter);
    }
    catch (const sync::TransformError& e) {
        out.error = e.what();
    }
    out.merges = reporter.merges;
    return out;
}

Instruction link_insert(uint32_t ndx, uint32_t prior_size, uint64_t target)
{
    Instruction::ArrayInsert ins;
    ins.ndx = ndx;
    ins.prior_size = prior_size;
    ins.payload = Instruction::Payload(Instruction::Payload::Link{test::oid(target), sync::InternString{}});
    return ins;
}

// One side's view of the lists and texts as it edits them.
struct SideState {
    std::map<std::pair<uint64_t, int>, uint32_t> list_size; // (object, field) -> size
    std::map<uint64_t, uint32_t> text_size;
};

// A side's changesets: mostly insertions into two lists and two texts of
// two objects, at random places, the ends and the starts; now and then an
// instruction that leaves its list or text to the pairwise walk (an
// erasure, a Set of the text), a link, an object erasure that makes links
// matter, or a prior size out of step, which the pairwise walk refuses.
// With `typing`, the texts are mostly edited as a writer types: insertions
// and erasures of a few bytes near one another, some overlapping what the
// other side erases, now and then at the edge of what positions can hold
// or an erasure of nothing, which the pairwise walk refuses. With
// `list_edits`, the lists are mostly inserted into and erased from, now
// and then with a prior size out of step, and now and then a class is
// added, or on the local side a column.
std::vector<Changeset> make_side(std::mt19937_64& rnd, SideState state, bool incoming, uint64_t file_ident,
                                 int& next_value, bool typing = false, bool list_edits = false)
{
    std::vector<Changeset> out;
    size_t count = 1 + rnd() % 5;
    uint64_t ts = rnd() % 4;
    const char* fields[2] = {"l", "m"};
    for (size_t c = 0; c < count; ++c) {
        CS cs(ts, file_ident);
        ts += rnd() % 2;
        cs.table("A");
        for (size_t k = 1 + rnd() % 4; k > 0; --k) {
            uint64_t object = 1 + rnd() % 2;
            int f = int(rnd() % 2);
            unsigned kind = unsigned(rnd() % 100);
            if (list_edits && !incoming && kind == 80) {
                // A column's creation meets every incoming instruction.
                cs.add_column("c", type_Int);
                continue;
            }
            if (list_edits && kind == 81) {
                // So does a class's, and the class is selected after it.
                cs.add_table("C").table("A");
                continue;
            }
            if (list_edits && kind < 80) {
                uint32_t& size = state.list_size[{object, f}];
                uint32_t prior = size + (rnd() % 200 == 0 ? 1 : 0);
                cs.field(object, fields[f]);
                if (kind < 45 || size == 0) {
                    cs.list_insert(uint32_t(rnd() % (size + 1)), prior, next_value++);
                    ++size;
                }
                else {
                    cs.list_erase(uint32_t(rnd() % size), prior);
                    --size;
                }
                cs.table("A");
                continue;
            }
            if (typing && kind < 80) {
                uint32_t& size = state.text_size[object];
                uint32_t pos = uint32_t(rnd() % (size + 2));
                if (rnd() % 300 == 0)
                    pos = UINT32_MAX - uint32_t(rnd() % 4);
                if (kind < 45 || size == 0) {
                    std::string text(1 + rnd() % 3, char('a' + rnd() % 26));
                    cs.insert_text(object, pos, text.c_str());
                    size += uint32_t(text.size());
                }
                else {
                    uint32_t n = rnd() % 200 == 0 ? 0 : 1 + uint32_t(rnd() % 4);
                    if (rnd() % 300 == 0)
                        n = UINT32_MAX - uint32_t(rnd() % 3);
                    cs.erase_text(object, pos, n);
                    size -= std::min(size, n);
                }
                continue;
            }
            if (kind < 45) {
                uint32_t& size = state.list_size[{object, f}];
                unsigned where = unsigned(rnd() % 4);
                uint32_t ndx = where == 0 ? 0 : where == 1 ? size : uint32_t(rnd() % (size + 1));
                uint32_t prior = size;
                if (rnd() % 150 == 0)
                    prior += 1;
                cs.field(object, fields[f], rnd() % 3 == 0 ? "B" : nullptr);
                if (rnd() % 4 == 0)
                    cs.add(link_insert(ndx, prior, rnd() % 3));
                else
                    cs.list_insert(ndx, prior, next_value++);
                ++size;
                cs.table("A");
            }
            else if (kind < 85) {
                uint32_t& size = state.text_size[object];
                unsigned where = unsigned(rnd() % 4);
                uint32_t pos = where == 0 ? 0 : where == 1 ? size : uint32_t(rnd() % (size + 3));
                std::string text(rnd() % 4 == 0 ? 3 : 1, char('a' + rnd() % 26));
                if (rnd() % 60 == 0)
                    text.clear();
                cs.insert_text(object, pos, text.c_str());
                size += uint32_t(text.size());
            }
            else if (kind < 89) {
                uint32_t& size = state.list_size[{object, f}];
                if (size > 0) {
                    cs.field(object, fields[f]).list_erase(uint32_t(rnd() % size), size);
                    --size;
                    cs.table("A");
                }
            }
            else if (kind < 92) {
                uint32_t& size = state.text_size[object];
                if (size > 0) {
                    cs.erase_text(object, uint32_t(rnd() % size), 1);
                    --size;
                }
            }
            else if (kind < 94) {
                cs.set(object, int64_t(rnd() % 5), rnd() % 2 ? "f" : "g");
            }
            else if (kind < 99) {
                cs.create(3 + rnd() % 3).set(3 + rnd() % 3, int64_t(rnd() % 5), "g");
            }
            else {
                cs.table("B").erase(rnd() % 3).table("A");
            }
        }
        cs.cs.version = incoming ? 10 + c : 1 + c;
        out.push_back(std::move(cs.cs));
    }
    (void)incoming;
    return out;
}

// Who made their edits earlier: our device, both in turn, or theirs.
using Order = test::EditOrder;

// A side's changesets as a device makes them that appends to a list or
// types at the end of a text while the other does too: each changeset adds
// one or two elements (or a few bytes) at the end of the list or text of
// object 1 (now and then of object 2), and now and then one lands elsewhere,
// which leaves the incoming insertions out of their order. Some devices
// prepend instead, at the top of the list or text. Now and then an element
// is set, moved or swapped with another, or the whole text set anew.
std::vector<Changeset> make_appends(std::mt19937_64& rnd, SideState state, bool incoming, uint64_t file_ident,
                                    Order order, int& next_value)
{
    std::vector<Changeset> out;
    const size_t count = 1 + rnd() % 40;
    const bool prepends = rnd() % 4 == 0;
    for (size_t c = 0; c < count; ++c) {
        uint64_t ts = 0;
        switch (order) {
            case Order::ours_older: ts = incoming ? 100 + c : c; break;
            case Order::interleaved: ts = 2 * c + (incoming ? 0 : 1) - (rnd() % 8 == 0 ? 1 : 0); break;
            case Order::ours_newer: ts = incoming ? c : 100 + c; break;
        }
        CS cs(ts, file_ident);
        cs.table("A");
        for (size_t k = 1 + rnd() % 2; k > 0; --k) {
            const uint64_t object = rnd() % 10 == 0 ? 2 : 1;
            const bool elsewhere = rnd() % 25 == 0;
            if (rnd() % 12 == 0) {
                // A set, move or swap of an element, or a set of the text.
                uint32_t& size = state.list_size[{object, 0}];
                if (rnd() % 3 == 0) {
                    std::string text(rnd() % 4, 'z');
                    cs.set_payload(object, Instruction::Payload(cs.cs.append_string(text)), rnd() % 8 == 0);
                    state.text_size[object] = uint32_t(text.size());
                    continue;
                }
                if (size < 2)
                    continue;
                const uint32_t i = uint32_t(rnd() % size), j = uint32_t(rnd() % size);
                cs.field(object, "l");
                switch (rnd() % 3) {
                    case 0: cs.list_set(i, size, Instruction::Payload(int64_t(next_value++))); break;
                    case 1: cs.add(Instruction::ArrayMove{i, j == i ? (i + 1) % size : j}); break;
                    default: cs.add(Instruction::ArraySwap{std::min(i, j), std::max(i, j) + (i == j ? 1 : 0)});
                }
                cs.table("A");
                continue;
            }
            if (rnd() % 2 == 0) {
                uint32_t& size = state.list_size[{object, 0}];
                const uint32_t at = elsewhere ? uint32_t(rnd() % (size + 1)) : prepends ? 0 : size;
                cs.field(object, "l").list_insert(at, size, next_value++);
                ++size;
                cs.table("A");
            }
            else {
                uint32_t& size = state.text_size[object];
                std::string text(1 + (rnd() % 5 == 0 ? 4 : 0), char('a' + rnd() % 26));
                cs.insert_text(object, elsewhere ? uint32_t(rnd() % (size + 1)) : prepends ? 0 : size, text.c_str());
                size += uint32_t(text.size());
            }
        }
        cs.cs.version = incoming ? 100 + c : 1 + c;
        out.push_back(std::move(cs.cs));
    }
    return out;
}

std::string describe(const std::vector<Changeset>& theirs, const std::vector<Changeset>& ours)
{
    std::ostringstream os;
    for (const Changeset& cs : theirs)
        os << "incoming v" << cs.version << " at " << cs.origin_timestamp << "/" << cs.origin_file_ident << ":\n"
           << cs;
    for (const Changeset& cs : ours)
        os << "local v" << cs.version << " at " << cs.origin_timestamp << "/" << cs.origin_file_ident << ":\n" << cs;
    return os.str();
}

// The work of merging our changesets past theirs, as a client merges a
// download (without a reporter), in place.
_impl::MergeWork work_to_merge(std::vector<Changeset>& theirs, std::vector<Changeset>& ours)
{
    std::vector<Changeset*> our_ptrs;
    for (Changeset& cs : ours)
        our_ptrs.push_back(&cs);
    TransformerImpl transformer;
    transformer.merge_changesets(1, theirs.data(), theirs.size(), our_ptrs.data(), our_ptrs.size());
    return transformer.work();
}

// n log2 n, the bound the merge of whole runs is held to.
double n_log_n(size_t n)
{
    return double(n) * std::log2(double(n));
}

std::string describe(const _impl::MergeWork& w)
{
    return std::to_string(w.total()) + " (" + std::to_string(w.pairs) + " pairs, " + std::to_string(w.nodes) +
           " nodes, " + std::to_string(w.steps) + " steps)";
}

} // namespace

TEST(TransformRuns, FuzzWholeRunsMergeAsEveryPairWould)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    const auto deadline = test::fuzz_deadline(1.0);
    size_t cases = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++cases;
        SideState base;
        for (uint64_t object = 1; object <= 2; ++object) {
            base.text_size[object] = uint32_t(rnd() % 6);
            for (int f = 0; f < 2; ++f)
                base.list_size[{object, f}] = uint32_t(rnd() % 6);
        }
        int next_value = 0;
        const unsigned mode = unsigned(rnd() % 4);
        const bool typing = mode == 1, list_edits = mode == 2;
        std::vector<Changeset> theirs, ours;
        if (mode == 3) {
            const Order order = Order(rnd() % 3);
            theirs = make_appends(rnd, base, true, 2 + rnd() % 2, order, next_value);
            ours = make_appends(rnd, base, false, 2 + rnd() % 2, order, next_value);
        }
        else {
            theirs = make_side(rnd, base, true, 2 + rnd() % 2, next_value, typing, list_edits);
            ours = make_side(rnd, base, false, 2 + rnd() % 2, next_value, typing, list_edits);
        }
        // The incoming changesets may come in any order of the array.
        if (rnd() % 3 == 0)
            std::shuffle(theirs.begin(), theirs.end(), rnd);
        Outcome pairwise = merge(theirs, ours, false);
        Outcome whole = merge(theirs, ours, true);
        const std::string where = "seed " + std::to_string(seed) + ", case " + std::to_string(cases) + "\n" +
                                  describe(theirs, ours);
        ASSERT_EQ(whole.error, pairwise.error) << where;
        if (!pairwise.error.empty())
            continue;
        for (size_t i = 0; i < theirs.size(); ++i) {
            ASSERT_EQ(whole.theirs[i], pairwise.theirs[i]) << where << "incoming " << i;
            ASSERT_EQ(whole.theirs[i].is_dirty, pairwise.theirs[i].is_dirty) << where << "incoming " << i;
        }
        for (size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(whole.ours[i], pairwise.ours[i]) << where << "local " << i;
            ASSERT_EQ(whole.ours[i].is_dirty, pairwise.ours[i].is_dirty) << where << "local " << i;
        }
        // The pairs merged as runs are reported as the walk reports them.
        ASSERT_EQ(whole.merges, pairwise.merges) << where;
    }
    std::fprintf(stderr, "%zu merges compared\n", cases);
}

// Thousands of inserts into one list on each side, one per changeset, at
// random places: the pairwise walk meets every pair (25 million); whole
// runs do work that follows n log n (about 4 n log n today).
TEST(TransformRuns, LongRunsOfInsertsIntoOneListMergeInLogLinearTime)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    auto make = [&](size_t n, uint64_t file_ident, uint64_t first_version) {
        std::vector<Changeset> out;
        uint32_t size = 10;
        for (size_t i = 0; i < n; ++i) {
            CS cs(i, file_ident);
            cs.table("A").field(1, "l").list_insert(uint32_t(rnd() % (size + 1)), size, int64_t(i));
            ++size;
            cs.cs.version = first_version + i;
            out.push_back(std::move(cs.cs));
        }
        return out;
    };
    std::vector<Changeset> theirs = make(5000, 2, 100000), ours = make(5000, 3, 1);
    const _impl::MergeWork work = work_to_merge(theirs, ours);
    EXPECT_LT(double(work.total()), 12 * n_log_n(10000)) << "seed " << seed << ": " << describe(work);
    EXPECT_EQ(ours.back().begin()->type, Instruction::Type::SelectTable);
    auto it = ours.back().begin();
    ++it;
    ++it;
    EXPECT_EQ(it->get_as<Instruction::ArrayInsert>().prior_size, 10u + 4999u + 5000u) << "seed " << seed;
}

// Two writers typing into one text far ahead of each other, each inserting
// and erasing a few bytes near where it last did: the pairwise walk meets
// 64 million pairs; merged before it, passing whole blocks of the other
// side's edits, a small part of that.
TEST(TransformRuns, LongRunsOfTypingIntoOneTextMergeQuickly)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    auto make = [&](size_t n, uint64_t file_ident, uint64_t first_version) {
        std::vector<Changeset> out;
        uint32_t size = 1000, cursor = uint32_t(rnd() % size);
        for (size_t i = 0; i < n; ++i) {
            CS cs(i, file_ident);
            cs.table("A");
            cursor = std::min(size, cursor + uint32_t(rnd() % 5) - std::min(cursor, 2u));
            if (rnd() % 4 == 0 && cursor < size) {
                uint32_t len = std::min(size - cursor, 1 + uint32_t(rnd() % 3));
                cs.erase_text(1, cursor, len);
                size -= len;
            }
            else {
                cs.insert_text(1, cursor, "ab");
                size += 2;
            }
            cs.cs.version = first_version + i;
            out.push_back(std::move(cs.cs));
        }
        return out;
    };
    std::vector<Changeset> theirs = make(8000, 2, 100000), ours = make(8000, 3, 1);
    const _impl::MergeWork work = work_to_merge(theirs, ours);
    EXPECT_LT(work.total(), 8000u * 8000u / 16) << "seed " << seed << ": " << describe(work);
}

// Two writers typing into one text in batches, each at a cursor that now
// and then jumps, with backspaces over what either typed, often near each
// other: hundreds of edits a side, so that a local edit meets long stretches
// of incoming ones that lie wholly before it, wholly after it, and around
// it. The merge before the walk gives what the walk gives, to every
// position, size, erasure, dirty flag and merge count.
TEST(TransformRuns, FuzzTwoWritersTypingInBatchesMergeAsEveryPairWould)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    const auto deadline = test::fuzz_deadline(1.0);
    size_t cases = 0;
    while (cases < 3 || std::chrono::steady_clock::now() < deadline) {
        ++cases;
        const uint32_t start_size = uint32_t(rnd() % 200);
        const uint32_t meeting = uint32_t(rnd() % (start_size + 1));
        auto make = [&](bool incoming, uint64_t file_ident) {
            std::vector<Changeset> out;
            uint32_t size = start_size;
            // Near the other writer's cursor in about half the cases.
            uint32_t cursor = rnd() % 2 ? meeting : uint32_t(rnd() % (size + 1));
            const size_t edits = 100 + rnd() % 700;
            uint64_t ts = rnd() % 3;
            for (size_t done = 0; done < edits;) {
                CS cs(ts, file_ident);
                ts += 1 + rnd() % 2;
                cs.table("A");
                for (size_t k = 1 + rnd() % 100; k > 0 && done < edits; --k, ++done) {
                    if (rnd() % 40 == 0)
                        cursor = uint32_t(rnd() % (size + 1));
                    if (rnd() % 4 == 0 && size > 0) {
                        uint32_t back = std::min(cursor, 1 + uint32_t(rnd() % 3));
                        uint32_t pos = back > 0 ? cursor - back : cursor;
                        uint32_t len = std::min(size - pos, back > 0 ? back : 1u);
                        cs.erase_text(1, pos, len);
                        size -= len;
                        cursor = pos;
                    }
                    else {
                        std::string text(1 + (rnd() % 6 == 0 ? 2 : 0), char('a' + rnd() % 26));
                        cs.insert_text(1, cursor, text.c_str());
                        size += uint32_t(text.size());
                        cursor += uint32_t(text.size());
                    }
                }
                cs.cs.version = (incoming ? 1000 : 1) + out.size();
                out.push_back(std::move(cs.cs));
            }
            return out;
        };
        std::vector<Changeset> theirs = make(true, 2 + rnd() % 2), ours = make(false, 2 + rnd() % 2);
        Outcome pairwise = merge(theirs, ours, false);
        Outcome whole = merge(theirs, ours, true);
        const std::string where = "seed " + std::to_string(seed) + ", case " + std::to_string(cases);
        ASSERT_EQ(whole.error, pairwise.error) << where;
        for (size_t i = 0; i < theirs.size(); ++i) {
            ASSERT_EQ(whole.theirs[i], pairwise.theirs[i]) << where << ", incoming " << i;
            ASSERT_EQ(whole.theirs[i].is_dirty, pairwise.theirs[i].is_dirty) << where << ", incoming " << i;
        }
        for (size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(whole.ours[i], pairwise.ours[i]) << where << ", local " << i;
            ASSERT_EQ(whole.ours[i].is_dirty, pairwise.ours[i].is_dirty) << where << ", local " << i;
        }
        ASSERT_EQ(whole.merges, pairwise.merges) << where;
    }
    std::fprintf(stderr, "%zu merges compared\n", cases);
}

// Two devices that appended to one list, or typed at the end of one text,
// each while the other did, in every order of their timestamps, and with
// one insertion made inside their own appends or at the top, prepending, on
// a list or text begun empty, or ending with a set, move or swap: the work
// follows n log n, not n squared (every local insertion meeting every
// incoming one), at each size and from one size to the next.
TEST(TransformRuns, AppendsByTwoDevicesMergeInWorkThatFollowsNLogN)
{
    using test::EditShape;
    const EditShape shapes[] = {EditShape::appends,   EditShape::one_inside,  EditShape::one_at_top,
                                EditShape::prepends,  EditShape::begun_empty, EditShape::then_set,
                                EditShape::then_move, EditShape::then_swap};
    const size_t small = 1000, large = 8000; // a side
    for (bool list : {true, false}) {
        for (EditShape shape : shapes) {
            for (Order order : {Order::ours_older, Order::interleaved, Order::ours_newer}) {
                if (order == Order::interleaved && shape != EditShape::appends)
                    continue;
                const std::string where = std::string(list ? "list" : "text") + ", shape " +
                                          std::to_string(int(shape)) + ", order " + std::to_string(int(order));
                uint64_t work[2];
                for (size_t k = 0; k < 2; ++k) {
                    const size_t n = k == 0 ? small : large;
                    std::vector<Changeset> theirs = test::device_edits(n, list, false, order, shape),
                                           ours = test::device_edits(n, list, true, order, shape);
                    const _impl::MergeWork w = work_to_merge(theirs, ours);
                    work[k] = w.total();
                    // About 6.5 n log n in every shape today.
                    EXPECT_LT(double(w.total()), 12 * n_log_n(2 * n)) << where << ", " << n << " a side: "
                                                                       << describe(w);
                }
                const double growth = double(work[1]) / double(work[0]);
                EXPECT_LT(growth, 1.5 * n_log_n(2 * large) / n_log_n(2 * small))
                    << where << ": " << work[0] << " at " << small << " a side, " << work[1] << " at " << large;
            }
        }
    }
}

namespace {

// Where the one list or text edit of a changeset ends up.
uint32_t edit_position(const Changeset& cs)
{
    for (const Instruction& instr : cs) {
        switch (instr.type) {
            case Instruction::Type::ArrayInsert: return instr.get_as<Instruction::ArrayInsert>().ndx;
            case Instruction::Type::ArrayErase: return instr.get_as<Instruction::ArrayErase>().ndx;
            case Instruction::Type::InsertSubstring: return instr.get_as<Instruction::InsertSubstring>().pos;
            case Instruction::Type::EraseSubstring: return instr.get_as<Instruction::EraseSubstring>().pos;
            default: break;
        }
    }
    return UINT32_MAX;
}

} // namespace

// Of "ab", we erase a and then insert X after b; they erase b and then insert
// Y before a. Once both erasures are in, X and Y are in one gap and the
// tie-break alone orders them: X goes first when ours is the earlier, though
// X came after b, b after a and a after Y. A merge that keeps erased elements
// in place as markers between insertions gives Y X whichever is earlier.
TEST(TransformRuns, InsertionsInAGapBothSidesErasedOpenFollowTheTieBreak)
{
    struct Case {
        bool list;
        uint64_t our_insert_time; // theirs is at 3
        uint32_t ours_at, theirs_at;
    };
    const Case cases[] = {
        {false, 1, 0, 1},
        {false, 5, 1, 0},
        {true, 1, 0, 1},
        {true, 5, 1, 0},
    };
    for (const Case& c : cases) {
        auto edit = [&](uint64_t time, uint64_t file_ident, uint64_t version, bool erase, uint32_t at) {
            CS cs(time, file_ident);
            cs.table("A");
            if (c.list) {
                cs.field(1, "l");
                if (erase)
                    cs.list_erase(at, 2);
                else
                    cs.list_insert(at, 1, int64_t(version));
            }
            else if (erase) {
                cs.erase_text(1, at, 1);
            }
            else {
                cs.insert_text(1, at, "x");
            }
            cs.cs.version = version;
            return std::move(cs.cs);
        };
        std::vector<Changeset> ours, theirs;
        ours.push_back(edit(0, 3, 1, true, 0));
        ours.push_back(edit(c.our_insert_time, 3, 2, false, 1));
        theirs.push_back(edit(0, 2, 10, true, 1));
        theirs.push_back(edit(3, 2, 11, false, 0));
        const std::string where = std::string(c.list ? "list" : "text") + ", ours at " +
                                  std::to_string(c.our_insert_time);
        Outcome pairwise = merge(theirs, ours, false);
        Outcome whole = merge(theirs, ours, true);
        ASSERT_EQ(pairwise.error, "") << where;
        ASSERT_EQ(whole.error, "") << where;
        EXPECT_EQ(edit_position(pairwise.ours[0]), 1u) << where;
        EXPECT_EQ(edit_position(pairwise.theirs[0]), 0u) << where;
        EXPECT_EQ(edit_position(pairwise.ours[1]), c.ours_at) << where;
        EXPECT_EQ(edit_position(pairwise.theirs[1]), c.theirs_at) << where;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(whole.ours[i], pairwise.ours[i]) << where << ", local " << i;
            EXPECT_EQ(whole.theirs[i], pairwise.theirs[i]) << where << ", incoming " << i;
            EXPECT_EQ(whole.ours[i].is_dirty, pairwise.ours[i].is_dirty) << where << ", local " << i;
            EXPECT_EQ(whole.theirs[i].is_dirty, pairwise.theirs[i].is_dirty) << where << ", incoming " << i;
        }
    }
}
