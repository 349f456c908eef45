#include <tessel/sync/transform_runs.hpp>

#include <tessel/sync/transform_list_rules.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessel::_impl {

using sync::Changeset;
using sync::Instruction;
using Type = Instruction::Type;

namespace {

// One insertion of a run: where its side put it, and what it becomes.
struct Insert {
    Changeset::InstructionContainer* slot;
    Instruction* instr;
    Changeset* changeset;
    uint64_t pos;  // index in the list, or byte position in the text
    uint64_t size; // 1 for a list element, the value's bytes for a text
    uint32_t prior_size;
    uint64_t result = 0;
    bool erase = false; // an erasure of `size` bytes from `pos` of a text
};

// Of a pair met by the walk's rules over plain numbers: the local and the
// incoming instruction, by their place in the target's runs, and which of
// them the pair erased.
struct PairErased {
    size_t local, incoming;
    bool local_erased;
};

// Everything one list or one text field receives in the merge.
struct Target {
    std::string_view table;
    sync::ObjectID object;
    std::vector<PairErased> erased;
    bool list = false;
    // Only inserts, erasures, sets, moves and swaps (of a text: insertions,
    // erasures and sets of the whole text), each alone in its slot.
    bool fits = true;
    bool erasures = false;
    bool others = false; // sets, moves or swaps
    std::vector<Insert> ours, theirs;
};

// Where a changeset stands in the order of the tie-break: its origin's
// timestamp, then its file.
using Origin = std::pair<uint64_t, uint64_t>;

Origin origin_of(const Changeset& cs) noexcept
{
    return {cs.origin_timestamp, cs.origin_file_ident};
}

// Of two sides' instructions at the same place, whether the local one goes
// after the incoming one: the later changeset's does, the local one on
// equal origins.
bool ours_after(const Changeset& ours, const Changeset& theirs) noexcept
{
    return origin_of(ours) >= origin_of(theirs);
}

// The merged order of everything a run's target holds: the elements (or
// bytes) that were there before, and both sides' insertions. An implicit
// treap of runs; a run is a stretch of elements that were there before or a
// piece of one insertion, so its size follows the number of insertions, not
// of the elements. Each run counts towards the local side's view of the
// target (what was there and the local insertions) or the incoming side's
// (what was there and the incoming insertions) or both.
class MergedOrder {
public:
    enum Owner : uint8_t { before, local, incoming };

    // `origins[j]` is where incoming insertion j stands in the tie-break.
    MergedOrder(uint64_t original_size, std::vector<Origin> origins, size_t num_local, MergeWork& work)
        : m_origins(std::move(origins))
        , m_work(work)
    {
        // Each insertion makes its run and cuts at most one in two.
        m_nodes.reserve(2 + 2 * (m_origins.size() + num_local));
        m_nodes.push_back(Node{}); // 0 is no node
        // A list both sides began empty has nothing before: a run of no
        // units would float into every gap and be taken for an insertion.
        if (original_size != 0)
            m_root = make(before, 0, original_size);
    }

    // Puts incoming insertion `j` (in order) at `pos` of the incoming view.
    void place_incoming(uint32_t j, uint64_t pos, uint64_t size)
    {
        auto [a, b] = split(m_root, pos, incoming, false);
        m_root = join(join(a, make(incoming, j, size)), b);
    }

    // Puts local insertion `i` (in order) at `pos` of the local view. Of
    // the incoming insertions between the same two elements of the local
    // view (the gap), those it met as it went through the incoming side
    // pair by pair and found before it go before it; `origin` is where it
    // stands in the tie-break. False when the pairs' outcomes do not give
    // one place (the caller then leaves the target to the pairwise walk).
    bool place_local(uint32_t i, uint64_t pos, uint64_t size, Origin origin)
    {
        auto [a, rest] = split(m_root, pos, local, false);
        auto [gap, c] = split(rest, 0, local, true);
        uint64_t p = 0;
        if (gap != 0 && m_nodes[gap].ascending) {
            p = units_before_later(gap, origin);
        }
        else if (int64_t b; gap != 0 && (b = boundary(gap, origin)) >= 0) {
            p = units_before_rank(gap, b);
        }
        else if (gap != 0) {
            m_gap.clear();
            collect(gap, m_gap);
            auto after = [&](uint32_t j) {
                return origin >= m_origins[j];
            };
            if (!place_in_gap(p, after))
                return false;
        }
        auto [g1, g2] = split(gap, p, incoming, false);
        m_root = join(join(join(a, g1), make(local, i, size)), join(g2, c));
        return true;
    }

    // Calls f(owner, index, local units before, incoming units before) for
    // the first run of every insertion, in the merged order.
    template <class F>
    void for_each_first_run(F&& f) const
    {
        uint64_t local_before = 0, incoming_before = 0;
        walk(m_root, [&](const Node& n) {
            if (n.first)
                f(Owner(n.owner), n.index, local_before, incoming_before);
            if (n.owner == local)
                local_before += n.size;
            else if (n.owner == incoming)
                incoming_before += n.size;
        });
    }

private:
    struct Node {
        uint32_t left = 0, right = 0;
        uint32_t priority = 0;
        uint32_t index = 0;
        Owner owner = before;
        bool first = false; // the first run of its insertion
        bool whole = false; // all of its insertion, never cut
        // Of the subtree's incoming runs: whether each is a whole insertion
        // and their insertions ascend in the subtree's order, the lowest and
        // highest insertion (when there is one), and the insertion latest in
        // the tie-break (none_yet when there is none).
        bool ascending = true;
        uint32_t lowest = 0, highest = 0, latest = none_yet;
        // Of the same runs: how many there are, the lowest insertion (none_yet
        // when there is none) and the insertion earliest in the tie-break.
        uint32_t runs = 0, min_index = none_yet, earliest = none_yet;
        uint64_t size = 0;
        // Units of the subtree in the local and in the incoming view.
        uint64_t sum_local = 0, sum_incoming = 0;
    };
    static constexpr uint32_t none_yet = UINT32_MAX;
    static constexpr int max_turns = 64;
    // A run of the gap: its insertion and where it starts in the gap.
    struct GapRun {
        uint32_t index;
        uint64_t size;
        bool first;
    };

    std::vector<Origin> m_origins;
    // Every node a search, a cut or a join passes counts here.
    MergeWork& m_work;
    std::vector<Node> m_nodes;
    uint32_t m_root = 0;
    uint64_t m_seed = 0x9e3779b97f4a7c15;
    std::vector<GapRun> m_gap;
    std::vector<uint64_t> m_fenwick;
    std::vector<size_t> m_order;
    mutable std::vector<uint32_t> m_stack;

    uint64_t weight(uint32_t t, Owner view) const noexcept
    {
        const Node& n = m_nodes[t];
        return n.owner == before || n.owner == view ? n.size : 0;
    }
    uint64_t sum(uint32_t t, Owner view) const noexcept
    {
        return t == 0 ? 0 : view == local ? m_nodes[t].sum_local : m_nodes[t].sum_incoming;
    }
    void update(uint32_t t) noexcept
    {
        Node& n = m_nodes[t];
        n.sum_local = weight(t, local) + sum(n.left, local) + sum(n.right, local);
        n.sum_incoming = weight(t, incoming) + sum(n.left, incoming) + sum(n.right, incoming);
        n.ascending = true;
        n.latest = none_yet;
        n.runs = 0;
        n.min_index = none_yet;
        n.earliest = none_yet;
        bool any = false;
        auto take = [&](bool ascending, uint32_t lowest, uint32_t highest, uint32_t latest) {
            n.ascending = n.ascending && ascending && (!any || n.highest < lowest);
            if (!any)
                n.lowest = lowest;
            n.highest = highest;
            any = true;
            if (n.latest == none_yet || m_origins[latest] > m_origins[n.latest])
                n.latest = latest;
        };
        auto count = [&](uint32_t runs, uint32_t min_index, uint32_t earliest) {
            n.runs += runs;
            n.min_index = std::min(n.min_index, min_index);
            if (n.earliest == none_yet || m_origins[earliest] < m_origins[n.earliest])
                n.earliest = earliest;
        };
        const uint32_t sides[2] = {n.left, n.right};
        for (int k = 0; k < 2; ++k) {
            const Node& s = m_nodes[sides[k]];
            if (sides[k] != 0 && s.latest != none_yet) {
                take(s.ascending, s.lowest, s.highest, s.latest);
                count(s.runs, s.min_index, s.earliest);
            }
            if (k == 0 && n.owner == incoming) {
                take(n.whole, n.index, n.index, n.index);
                count(1, n.index, n.index);
            }
        }
    }

    // The runs of a gap, all of them incoming insertions or pieces of one,
    // by rank. Some run of ranks [lo, hi) of `t` for which `in_node` holds, the first
    // (or with `last`, the last) of them, or -1; `in_tree` says whether a
    // subtree may hold one.
    template <class InTree, class InNode>
    int64_t find_run(uint32_t t, int64_t lo, int64_t hi, bool last, const InTree& in_tree,
                     const InNode& in_node) const
    {
        if (t == 0 || lo >= hi)
            return -1;
        ++m_work.nodes;
        const Node& n = m_nodes[t];
        if (hi <= 0 || lo >= int64_t(n.runs) || !in_tree(n))
            return -1;
        const int64_t left_runs = n.left == 0 ? 0 : int64_t(m_nodes[n.left].runs);
        auto in_left = [&] {
            return find_run(n.left, lo, hi, last, in_tree, in_node);
        };
        auto in_right = [&] {
            int64_t r = find_run(n.right, lo - left_runs - 1, hi - left_runs - 1, last, in_tree, in_node);
            return r < 0 ? r : r + left_runs + 1;
        };
        const bool here = lo <= left_runs && left_runs < hi && in_node(n);
        if (!last) {
            int64_t r = in_left();
            return r >= 0 ? r : here ? left_runs : in_right();
        }
        int64_t r = in_right();
        return r >= 0 ? r : here ? left_runs : in_left();
    }
    const Node& run_at(uint32_t t, int64_t rank) const noexcept
    {
        for (;;) {
            ++m_work.nodes;
            const Node& n = m_nodes[t];
            const int64_t left_runs = n.left == 0 ? 0 : int64_t(m_nodes[n.left].runs);
            if (rank < left_runs) {
                t = n.left;
            }
            else if (rank == left_runs) {
                return n;
            }
            else {
                rank -= left_runs + 1;
                t = n.right;
            }
        }
    }
    uint64_t units_before_rank(uint32_t t, int64_t rank) const noexcept
    {
        uint64_t units = 0;
        while (t != 0 && rank > 0) {
            ++m_work.nodes;
            const Node& n = m_nodes[t];
            const int64_t left_runs = n.left == 0 ? 0 : int64_t(m_nodes[n.left].runs);
            if (rank <= left_runs) {
                t = n.left;
                continue;
            }
            units += sum(n.left, incoming) + n.size;
            rank -= left_runs + 1;
            t = n.right;
        }
        return units;
    }
    // The rank of the lowest insertion among ranks [lo, hi), which is not
    // empty, and of the first or last of [lo, hi) below insertion `v`.
    int64_t lowest_run(uint32_t t, int64_t lo, int64_t hi) const
    {
        const uint32_t lowest = lowest_index(t, lo, hi);
        return find_run(
            t, lo, hi, false,
            [&](const Node& n) {
                return n.min_index <= lowest;
            },
            [&](const Node& n) {
                return n.index == lowest;
            });
    }
    uint32_t lowest_index(uint32_t t, int64_t lo, int64_t hi) const noexcept
    {
        if (t == 0 || lo >= hi)
            return none_yet;
        ++m_work.nodes;
        const Node& n = m_nodes[t];
        if (hi <= 0 || lo >= int64_t(n.runs))
            return none_yet;
        if (lo <= 0 && hi >= int64_t(n.runs))
            return n.min_index;
        const int64_t left_runs = n.left == 0 ? 0 : int64_t(m_nodes[n.left].runs);
        uint32_t lowest = lowest_index(n.left, lo, hi);
        if (lo <= left_runs && left_runs < hi)
            lowest = std::min(lowest, n.index);
        return std::min(lowest, lowest_index(n.right, lo - left_runs - 1, hi - left_runs - 1));
    }
    int64_t run_below(uint32_t t, int64_t lo, int64_t hi, uint32_t v, bool last) const
    {
        return find_run(
            t, lo, hi, last,
            [&](const Node& n) {
                return n.min_index < v;
            },
            [&](const Node& n) {
                return n.index < v;
            });
    }

    // Where among the gap's runs, insertions in any order, a local insertion
    // standing at `origin` in the tie-break ends up (as a rank), without
    // meeting them one by one. The walk meets the gap's insertions in the
    // order they were made, each at its place among the earlier ones; the
    // one made first meets the local insertion at its place, so the
    // tie-break alone says on which side of it the local one ends, and
    // nothing beyond it on that side counts again (it lies between). Over
    // what is left the same holds for the earliest insertion there, and so
    // on. Going right, the runs met in turn are those lower than all to
    // their right, and the first found later than `origin` stops it; going
    // left, those lower than all to their left, and the first not later.
    // An insertion cut by later ones goes whole to one side: only later
    // insertions lie between its pieces, so the search, taking the first of
    // the lowest runs, meets its pieces in turn and never stops among them.
    // Each turn is found by a few searches of the treap. A gap whose order
    // zigzags so that the turns grow many is gathered instead (-1).
    int64_t boundary(uint32_t gap, const Origin& origin) const
    {
        int turns = 0;
        auto later_in_tree = [&](const Node& n) {
            return n.latest != none_yet && m_origins[n.latest] > origin;
        };
        auto later = [&](const Node& n) {
            return m_origins[n.index] > origin;
        };
        auto not_later_in_tree = [&](const Node& n) {
            return n.earliest != none_yet && !(m_origins[n.earliest] > origin);
        };
        auto not_later = [&](const Node& n) {
            return !later(n);
        };
        int64_t lo = 0, hi = int64_t(m_nodes[gap].runs);
        while (lo < hi) {
            // Right: the first run lower than all to its right and later.
            int64_t from = lo, c, r;
            for (;;) {
                if (++turns > max_turns)
                    return -1;
                c = find_run(gap, from, hi, false, later_in_tree, later);
                if (c < 0)
                    return hi;
                r = lowest_run(gap, c, hi);
                if (later(run_at(gap, r)))
                    break;
                from = r + 1;
            }
            const int64_t p = run_below(gap, lo, c, run_at(gap, r).index, true);
            lo = p < 0 ? lo : p + 1;
            hi = r;
            if (lo >= hi)
                return lo;
            // Left: the last run lower than all to its left and not later.
            int64_t to = hi;
            for (;;) {
                if (++turns > max_turns)
                    return -1;
                c = find_run(gap, lo, to, true, not_later_in_tree, not_later);
                if (c < 0)
                    return lo;
                r = lowest_run(gap, lo, c + 1);
                if (!later(run_at(gap, r)))
                    break;
                to = r;
            }
            const int64_t q = run_below(gap, c + 1, hi, run_at(gap, r).index, false);
            lo = r + 1;
            hi = q < 0 ? hi : q;
        }
        return lo;
    }
    // Units of the incoming runs of `t` (incoming runs alone) before the
    // first whose insertion is later than `origin` in the tie-break. Where
    // the runs are whole insertions in ascending order, a local insertion
    // meets them in the order they stand, and each it does not go after
    // stands after it all the ones that follow.
    uint64_t units_before_later(uint32_t t, const Origin& origin) const noexcept
    {
        uint64_t units = 0;
        while (t != 0) {
            ++m_work.nodes;
            const Node& n = m_nodes[t];
            const uint32_t left_latest = n.left == 0 ? none_yet : m_nodes[n.left].latest;
            if (left_latest != none_yet && m_origins[left_latest] > origin) {
                t = n.left;
                continue;
            }
            units += sum(n.left, incoming);
            if (n.owner == incoming && m_origins[n.index] > origin)
                return units;
            units += weight(t, incoming);
            t = n.right;
        }
        return units;
    }
    uint32_t make(Owner owner, uint32_t index, uint64_t size, bool first = true)
    {
        m_seed ^= m_seed << 13;
        m_seed ^= m_seed >> 7;
        m_seed ^= m_seed << 17;
        Node n;
        n.priority = uint32_t(m_seed >> 32);
        n.owner = owner;
        n.index = index;
        n.size = size;
        n.first = first;
        n.whole = first;
        m_nodes.push_back(n);
        ++m_work.nodes;
        uint32_t t = uint32_t(m_nodes.size() - 1);
        update(t);
        return t;
    }
    uint32_t join(uint32_t a, uint32_t b)
    {
        if (a == 0)
            return b;
        if (b == 0)
            return a;
        ++m_work.nodes;
        if (m_nodes[a].priority > m_nodes[b].priority) {
            uint32_t r = join(m_nodes[a].right, b);
            m_nodes[a].right = r;
            update(a);
            return a;
        }
        uint32_t l = join(a, m_nodes[b].left);
        m_nodes[b].left = l;
        update(b);
        return b;
    }
    // Splits off the first `k` units of `view`. Runs that do not count in
    // the view go right when `zeros_left` is false (the left part ends with
    // its k-th unit) and left otherwise (it ends just before the next one).
    // A run straddling the cut is cut in two.
    std::pair<uint32_t, uint32_t> split(uint32_t t, uint64_t k, Owner view, bool zeros_left)
    {
        if (t == 0)
            return {0, 0};
        ++m_work.nodes;
        uint64_t lw = sum(m_nodes[t].left, view);
        uint64_t w = weight(t, view);
        if (k < lw || (k == lw && (!zeros_left || w > 0))) {
            auto [a, b] = split(m_nodes[t].left, k, view, zeros_left);
            m_nodes[t].left = b;
            update(t);
            return {a, t};
        }
        if (k - lw < w) {
            // Cut the run: its first part stays, the rest becomes a new run.
            uint64_t head = k - lw;
            uint32_t tail = make(m_nodes[t].owner, m_nodes[t].index, m_nodes[t].size - head, false);
            m_nodes[t].size = head;
            m_nodes[t].whole = false;
            uint32_t right = m_nodes[t].right;
            m_nodes[t].right = 0;
            update(t);
            return {t, join(tail, right)};
        }
        auto [a, b] = split(m_nodes[t].right, k - lw - w, view, zeros_left);
        m_nodes[t].right = a;
        update(t);
        return {t, b};
    }
    void collect(uint32_t t, std::vector<GapRun>& out) const
    {
        walk(t, [&](const Node& n) {
            out.push_back({n.index, n.size, n.first});
        });
    }
    template <class F>
    void walk(uint32_t t, F&& f) const
    {
        // In order, without recursion: a treap's depth is only likely small.
        std::vector<uint32_t>& stack = m_stack;
        stack.clear();
        while (t != 0 || !stack.empty()) {
            while (t != 0) {
                stack.push_back(t);
                t = m_nodes[t].left;
            }
            t = stack.back();
            stack.pop_back();
            ++m_work.nodes;
            f(m_nodes[t]);
            t = m_nodes[t].right;
        }
    }

    // The pairs of the local insertion with the gap's incoming insertions,
    // in the order the pairwise walk meets them (ascending incoming index),
    // each comparing the two positions among what both had then: the gap's
    // insertions of lower index. Sets `p` to the units of the gap's runs
    // that go before the local insertion.
    template <class After>
    bool place_in_gap(uint64_t& p, After&& after)
    {
        const size_t k = m_gap.size();
        // Each insertion of the gap with its runs there; all of them are
        // (another side's insertion never cuts one), the first included.
        m_work.steps += k;
        std::unordered_map<uint32_t, std::vector<size_t>> runs_of;
        for (size_t r = 0; r < k; ++r)
            runs_of[m_gap[r].index].push_back(r);
        m_order.clear();
        for (auto& [index, runs] : runs_of) {
            if (!m_gap[runs.front()].first)
                return false;
            m_order.push_back(runs.front());
        }
        std::sort(m_order.begin(), m_order.end(), [&](size_t a, size_t b) {
            ++m_work.steps;
            return m_gap[a].index < m_gap[b].index;
        });
        m_fenwick.assign(k + 1, 0);
        auto add = [&](size_t r, uint64_t v) {
            for (size_t x = r + 1; x <= k; x += x & (~x + 1)) {
                ++m_work.nodes;
                m_fenwick[x] += v;
            }
        };
        auto prefix = [&](size_t r) { // units of counted runs before run r
            uint64_t s = 0;
            for (size_t x = r; x > 0; x -= x & (~x + 1)) {
                ++m_work.nodes;
                s += m_fenwick[x];
            }
            return s;
        };
        std::unordered_map<uint32_t, bool> before_by_index;
        uint64_t x = 0;
        for (size_t r : m_order) {
            const std::vector<size_t>& runs = runs_of[m_gap[r].index];
            uint64_t total = 0;
            for (size_t s : runs)
                total += m_gap[s].size;
            uint64_t y = prefix(r);
            bool before_it = y < x || (y == x && after(m_gap[r].index));
            if (before_it)
                x += total;
            before_by_index[m_gap[r].index] = before_it;
            // Its runs count for the insertions met after it.
            for (size_t s : runs)
                add(s, m_gap[s].size);
        }
        // The insertions found before it must be a prefix of the gap.
        m_work.steps += k;
        p = 0;
        while (p < k && before_by_index[m_gap[p].index])
            ++p;
        for (size_t r = p; r < k; ++r) {
            if (before_by_index[m_gap[r].index])
                return false;
        }
        uint64_t units = 0;
        for (size_t r = 0; r < p; ++r)
            units += m_gap[r].size;
        p = units;
        return true;
    }
};

// Where two runs of insertions, each side's made one after another from one
// list or text, put each insertion: its `result`. False when they were not
// made from one list (the walk refuses them) or do not fit in positions.
bool place_runs(Insert* ours, size_t m, Insert* theirs, size_t n, bool list, MergeWork& work)
{
    work.steps += m + n;
    uint64_t original_size;
    if (list) {
        // Each pair checks and then grows both prior sizes: they agree at
        // every pair only when each side's run is consecutive from one size.
        uint64_t p = ours[0].prior_size;
        if (theirs[0].prior_size != p || p + m + n >= UINT32_MAX)
            return false;
        for (size_t i = 0; i < m; ++i) {
            if (ours[i].prior_size != p + i || ours[i].pos > p + i)
                return false;
        }
        for (size_t j = 0; j < n; ++j) {
            if (theirs[j].prior_size != p + j || theirs[j].pos > p + j)
                return false;
        }
        original_size = p;
    }
    else {
        // A text has no recorded size; what lies past its end is the same
        // for both sides. Positions stay below 2^32 as the pairs' checked
        // additions require.
        uint64_t sizes = 0, highest = 0;
        for (const Insert* side : {ours, theirs}) {
            size_t count = side == ours ? m : n;
            for (size_t i = 0; i < count; ++i) {
                sizes += side[i].size;
                highest = std::max(highest, side[i].pos);
            }
        }
        if (highest + sizes >= UINT32_MAX)
            return false;
        original_size = uint64_t(1) << 40;
    }
    std::vector<Origin> origins;
    origins.reserve(n);
    for (size_t j = 0; j < n; ++j)
        origins.push_back(origin_of(*theirs[j].changeset));
    MergedOrder order(original_size, std::move(origins), m, work);
    for (size_t j = 0; j < n; ++j)
        order.place_incoming(uint32_t(j), theirs[j].pos, theirs[j].size);
    for (size_t i = 0; i < m; ++i) {
        if (!order.place_local(uint32_t(i), ours[i].pos, ours[i].size, origin_of(*ours[i].changeset)))
            return false;
    }
    // A local insertion moves on by the incoming units before it, an
    // incoming one by the local units before it.
    order.for_each_first_run([&](MergedOrder::Owner owner, uint32_t index, uint64_t local_before,
                                 uint64_t incoming_before) {
        if (owner == MergedOrder::local)
            ours[index].result = ours[index].pos + incoming_before;
        else if (owner == MergedOrder::incoming)
            theirs[index].result = theirs[index].pos + local_before;
    });
    return true;
}

// Merges the target's two runs; false leaves it to the pairwise walk.
bool merge_target(Target& t, MergeWork& work)
{
    if (!place_runs(t.ours.data(), t.ours.size(), t.theirs.data(), t.theirs.size(), t.list, work))
        return false;
    auto write = [&](std::vector<Insert>& side, uint32_t other_count) {
        for (Insert& ins : side) {
            if (t.list) {
                auto& a = ins.instr->get_as<Instruction::ArrayInsert>();
                a.ndx = uint32_t(ins.result);
                a.prior_size = a.prior_size + other_count;
                ins.changeset->is_dirty = true;
            }
            else if (ins.result != ins.pos) {
                ins.instr->get_as<Instruction::InsertSubstring>().pos = uint32_t(ins.result);
                ins.changeset->is_dirty = true;
            }
        }
    };
    write(t.ours, uint32_t(t.theirs.size()));
    write(t.theirs, uint32_t(t.ours.size()));
    return true;
}

// A text whose two sides both insert and erase: an erasure's bytes hide
// where the other side's insertions went among them, so the order of the
// whole is not one treap of runs. The pairs are met here in the pairwise
// walk's order and by its rules, over plain numbers instead of through the
// changeset index. Most pairs of two writers typing in different places of
// one text only move one of the two by the other's size: the incoming edits
// are taken in blocks, each with what a local edit that lies before all of
// its live edits, or after all of them, would do to them and they to it, so
// that such a local edit passes a block in one step and meets its edits one
// by one only where it lands among them. False leaves the text, untouched,
// to the pairwise walk: a pair whose sums pass 2^32 makes the walk refuse
// the merge.
bool merge_text_pairs(Target& t, MergeWork& work)
{
    struct Edit {
        uint64_t pos, size;
        bool erase, alive = true, dirty = false;
    };
    std::vector<Edit> ours, theirs;
    ours.reserve(t.ours.size());
    theirs.reserve(t.theirs.size());
    for (const Insert& e : t.ours)
        ours.push_back(Edit{e.pos, e.size, e.erase});
    for (const Insert& e : t.theirs)
        theirs.push_back(Edit{e.pos, e.size, e.erase});
    constexpr uint64_t max = UINT32_MAX;
    // Each side's insertion goes with the other side's erasure that holds
    // it, as the rule for that pair says.
    auto insert_and_erase = [](Edit& insert, Edit& erase) {
        const uint64_t erase_end = erase.pos + erase.size;
        if (erase_end > max)
            return false;
        auto add = [](uint64_t& v, uint64_t by) {
            v += by;
            return v <= max;
        };
        switch (insert_meets_erase(insert.pos, insert.size, erase.pos, erase.size, erase_end, add)) {
            case InsertMeetsErase::erase_moved:
                erase.dirty = true;
                return true;
            case InsertMeetsErase::insert_moved:
                insert.dirty = true;
                return true;
            case InsertMeetsErase::insert_erased:
                erase.dirty = true;
                insert.alive = false;
                insert.dirty = true;
                return true;
            case InsertMeetsErase::too_far:
                break;
        }
        return false;
    };
    // Local edit i meets live incoming edit j by the walk's rule for the pair.
    auto meet = [&](size_t i, size_t j) {
        ++work.pairs;
        Edit& l = ours[i];
        Edit& r = theirs[j];
        if (!l.erase && !r.erase) {
            if (r.pos < l.pos || (r.pos == l.pos && ours_after(*t.ours[i].changeset, *t.theirs[j].changeset))) {
                l.pos += r.size;
                if (l.pos > max)
                    return false;
                l.dirty = true;
            }
            else {
                r.pos += l.size;
                if (r.pos > max)
                    return false;
                r.dirty = true;
            }
            return true;
        }
        if (!l.erase || !r.erase) {
            if (!(l.erase ? insert_and_erase(r, l) : insert_and_erase(l, r)))
                return false;
            if (!l.alive)
                t.erased.push_back({i, j, true});
            if (!r.alive)
                t.erased.push_back({i, j, false});
            return true;
        }
        const uint64_t l_end = l.pos + l.size, r_end = r.pos + r.size;
        if (l_end > max || r_end > max)
            return false;
        l.dirty = r.dirty = true;
        const ErasuresMet met = erasures_meet(l.pos, l.size, l_end, r.pos, r.size, r_end);
        if (met.left_gone) {
            l.alive = false;
            t.erased.push_back({i, j, true});
        }
        if (met.right_gone) {
            r.alive = false;
            t.erased.push_back({i, j, false});
        }
        return true;
    };

    // No position or size can pass 2^32 when the largest end of an edit,
    // moved by every insertion of both sides and grown by them again, stays
    // below it; only then may a block be passed without checking each sum.
    uint64_t bound = 0, inserted = 0;
    for (const std::vector<Edit>* side : {&ours, &theirs}) {
        for (const Edit& e : *side) {
            bound = std::max(bound, e.pos + e.size);
            if (!e.erase)
                inserted += e.size;
        }
    }
    if (bound + 2 * inserted > max) {
        for (size_t i = 0; i < ours.size(); ++i) {
            for (size_t j = 0; j < theirs.size() && ours[i].alive; ++j) {
                if (theirs[j].alive && !meet(i, j))
                    return false;
            }
        }
    }
    else {
        // A block of incoming edits. Passing its live edits in order, a
        // local edit at p lies before each when p < min_pos (an erasure's
        // end at most min_pos too): it moves none of its own and shifts
        // each of them by its size. It lies after each when p is at least
        // `after_insert` (an insertion) or `after_erase` (an erasure): each
        // moves it by its size, `delta` in all, and they stay.
        struct Block {
            size_t begin, end;
            int64_t shift = 0;           // owed to every live edit's position
            bool dirty = false;          // owed to every live edit
            bool erasures_dirty = false; // owed to every live erasure
            bool any_alive = false, any_erasure = false;
            int64_t min_pos = 0, after_insert = 0, after_erase = 0, delta = 0;
        };
        auto settle = [&](Block& b) {
            work.steps += b.end - b.begin;
            for (size_t j = b.begin; j < b.end; ++j) {
                Edit& r = theirs[j];
                if (!r.alive)
                    continue;
                r.pos = uint64_t(int64_t(r.pos) + b.shift);
                r.dirty = r.dirty || b.dirty || (r.erase && b.erasures_dirty);
            }
            b.shift = 0;
            b.dirty = b.erasures_dirty = false;
        };
        auto summarise = [&](Block& b) {
            b.any_alive = b.any_erasure = false;
            b.min_pos = INT64_MAX;
            b.after_insert = b.after_erase = INT64_MIN;
            int64_t d = 0; // what the block's live edits before this one moved a position after them by
            work.steps += b.end - b.begin;
            for (size_t j = b.begin; j < b.end; ++j) {
                const Edit& r = theirs[j];
                if (!r.alive)
                    continue;
                const int64_t pos = int64_t(r.pos), end = int64_t(r.pos + r.size);
                b.any_alive = true;
                b.any_erasure = b.any_erasure || r.erase;
                b.min_pos = std::min(b.min_pos, pos);
                // A local insertion after an incoming one lies past its
                // position, after an erasure past its position and at or
                // past its end; a local erasure after an incoming insertion
                // starts at or past its position, after an erasure at or
                // past its end.
                b.after_insert = std::max(b.after_insert, (r.erase ? std::max(end, pos + 1) : pos + 1) - d);
                b.after_erase = std::max(b.after_erase, (r.erase ? end : pos) - d);
                d += r.erase ? -int64_t(r.size) : int64_t(r.size);
            }
            b.delta = d;
        };
        const size_t n = theirs.size();
        size_t block_size = 4;
        while (block_size < 32 && block_size * block_size < n)
            block_size *= 2;
        std::vector<Block> blocks;
        for (size_t begin = 0; begin < n; begin += block_size) {
            blocks.push_back(Block{begin, std::min(n, begin + block_size)});
            summarise(blocks.back());
        }
        for (size_t i = 0; i < ours.size(); ++i) {
            Edit& l = ours[i];
            for (Block& b : blocks) {
                if (!l.alive)
                    break;
                ++work.steps;
                if (!b.any_alive)
                    continue;
                const int64_t p = int64_t(l.pos), size = int64_t(l.size);
                const int64_t min_pos = b.min_pos + b.shift;
                if (p < min_pos && (!l.erase || p + size <= min_pos)) {
                    b.shift += l.erase ? -size : size;
                    b.dirty = true;
                    if (l.erase && b.any_erasure)
                        l.dirty = true;
                    continue;
                }
                if (p >= (l.erase ? b.after_erase : b.after_insert) + b.shift) {
                    l.pos = uint64_t(p + b.delta);
                    l.dirty = true;
                    if (l.erase)
                        b.erasures_dirty = true;
                    continue;
                }
                settle(b);
                for (size_t j = b.begin; j < b.end && l.alive; ++j) {
                    if (theirs[j].alive && !meet(i, j))
                        return false;
                }
                summarise(b);
            }
        }
        for (Block& b : blocks)
            settle(b);
    }
    auto write = [](std::vector<Insert>& side, const std::vector<Edit>& edits) {
        for (size_t k = 0; k < side.size(); ++k) {
            const Edit& e = edits[k];
            Insert& ins = side[k];
            if (e.dirty)
                ins.changeset->is_dirty = true;
            if (!e.alive) {
                ins.slot->erase(0);
                continue;
            }
            if (e.erase) {
                auto& erase = ins.instr->get_as<Instruction::EraseSubstring>();
                erase.pos = uint32_t(e.pos);
                erase.size = uint32_t(e.size);
            }
            else {
                ins.instr->get_as<Instruction::InsertSubstring>().pos = uint32_t(e.pos);
            }
        }
    };
    write(t.ours, ours);
    write(t.theirs, theirs);
    return true;
}

// A list that both sides insert into and erase from, met pair by pair as
// the text above is. Every pair of one list checks that both saw the same
// size, and both come out dirty. False leaves the list, untouched, to the
// pairwise walk, which refuses it: sizes that disagree, or an index or size
// pushed past what it holds.
bool merge_list_pairs(Target& t, MergeWork& work)
{
    struct Edit {
        uint32_t ndx, prior;
        bool erase, alive = true;
    };
    std::vector<Edit> ours, theirs;
    ours.reserve(t.ours.size());
    theirs.reserve(t.theirs.size());
    for (const Insert& e : t.ours)
        ours.push_back(Edit{uint32_t(e.pos), e.prior_size, e.erase});
    for (const Insert& e : t.theirs)
        theirs.push_back(Edit{uint32_t(e.pos), e.prior_size, e.erase});
    std::vector<bool> ours_met(ours.size()), theirs_met(theirs.size());
    auto inc = [](uint32_t& v) {
        if (v == UINT32_MAX)
            return false;
        ++v;
        return true;
    };
    auto dec = [](uint32_t& v) {
        if (v == 0)
            return false;
        --v;
        return true;
    };
    for (size_t i = 0; i < ours.size(); ++i) {
        Edit& l = ours[i];
        const Changeset& local = *t.ours[i].changeset;
        for (size_t j = 0; j < theirs.size() && l.alive; ++j) {
            Edit& r = theirs[j];
            if (!r.alive)
                continue;
            ++work.pairs;
            if (l.prior != r.prior)
                return false;
            ours_met[i] = theirs_met[j] = true;
            if (!l.erase && !r.erase) {
                if (!inc(l.prior) || !inc(r.prior))
                    return false;
                if (l.ndx < r.ndx) {
                    if (!inc(r.ndx))
                        return false;
                }
                else if (r.ndx < l.ndx || ours_after(local, *t.theirs[j].changeset)) {
                    if (!inc(l.ndx))
                        return false;
                }
                else if (!inc(r.ndx)) {
                    return false;
                }
                continue;
            }
            if (!l.erase || !r.erase) {
                Edit& ins = l.erase ? r : l;
                Edit& erase = l.erase ? l : r;
                if (!inc(erase.prior) || !dec(ins.prior))
                    return false;
                if (erase.ndx < ins.ndx) {
                    if (!dec(ins.ndx))
                        return false;
                }
                else if (!inc(erase.ndx)) {
                    return false;
                }
                continue;
            }
            if (l.ndx == r.ndx) {
                l.alive = r.alive = false;
                t.erased.push_back({i, j, true});
                t.erased.push_back({i, j, false});
                continue;
            }
            if (!dec(l.prior) || !dec(r.prior))
                return false;
            if (l.ndx < r.ndx)
                --r.ndx;
            else
                --l.ndx;
        }
    }
    auto write = [](std::vector<Insert>& side, const std::vector<Edit>& edits, const std::vector<bool>& met) {
        for (size_t k = 0; k < side.size(); ++k) {
            const Edit& e = edits[k];
            Insert& ins = side[k];
            if (!met[k])
                continue;
            ins.changeset->is_dirty = true;
            if (!e.alive) {
                ins.slot->erase(0);
            }
            else if (e.erase) {
                auto& erase = ins.instr->get_as<Instruction::ArrayErase>();
                erase.ndx = e.ndx;
                erase.prior_size = e.prior;
            }
            else {
                auto& insert = ins.instr->get_as<Instruction::ArrayInsert>();
                insert.ndx = e.ndx;
                insert.prior_size = e.prior;
            }
        }
    };
    write(t.ours, ours, ours_met);
    write(t.theirs, theirs, theirs_met);
    return true;
}

// A local or incoming instruction of a target that is not all insertions,
// as the merge's own copy: the walk's rules read and change it as they do
// the walk's cursors (see transform_list_rules.hpp), and the merge writes
// it back once the whole target has been met.
struct PlainSide {
    Instruction instr;
    Origin origin;
    bool alive = true;
    bool is_dirty = false;
    PlainSide* m_changeset = this; // where the rules mark it dirty

    PlainSide(const Instruction& i, const Changeset& cs)
        : instr(i)
        , origin(origin_of(cs))
    {
    }
    PlainSide(const PlainSide& other)
        : instr(other.instr)
        , origin(other.origin)
        , alive(other.alive)
        , is_dirty(other.is_dirty)
    {
    }
    PlainSide& operator=(const PlainSide&) = delete;

    template <class T>
    T& as() noexcept
    {
        return instr.get_as<T>();
    }
    bool is_later_than(const PlainSide& other) const noexcept
    {
        return origin > other.origin;
    }
    void discard() noexcept
    {
        alive = false;
        is_dirty = true;
    }
    // Only an instruction the walk itself put in front of another was
    // undoing a swap.
    const PlainSide* swap_undone() const noexcept
    {
        return nullptr;
    }
    // A rule that puts instructions in front of another (a move of one of
    // two swapped elements) leaves the target to the walk.
    struct Prepends {};
    [[noreturn]] void prepend(const Instruction*, const Instruction*, const PlainSide* = nullptr)
    {
        throw Prepends{};
    }
};

Instruction& instr_of(PlainSide& side) noexcept
{
    return side.instr;
}

// The walk's rule for a local and an incoming instruction of one list or
// text, neither of them an erasure.
void meet(PlainSide& major, PlainSide& minor, bool list)
{
    if (list) {
        using list_rules::ListRule;
#define TESSEL_PLAIN_LIST_RULE(Major, Minor, call)                                                                 \
    if (major.instr.type == Type::Major && minor.instr.type == Type::Minor) {                                       \
        ListRule::call;                                                                                            \
        return;                                                                                                    \
    }
        TESSEL_LIST_RULES(TESSEL_PLAIN_LIST_RULE)
#undef TESSEL_PLAIN_LIST_RULE
        return;
    }
    // A text's insertions meet as runs; whatever meets a set of the whole
    // text gives way to it.
    const bool major_set = major.instr.type == Type::Set, minor_set = minor.instr.type == Type::Set;
    if (major_set && minor_set)
        sets_meet(major, minor);
    else if (major_set)
        minor.discard();
    else if (minor_set)
        major.discard();
}

// A list or text whose runs of insertions are broken by a few other edits
// (sets, moves, swaps; sets of the whole text). The walk meets every local
// instruction with every incoming one in turn, and which pairs meet before
// which does not matter as long as each pair meets after the pairs of its
// local instruction with the incoming ones before, and of its incoming one
// with the local ones before. So each side is cut into stretches, a run of
// insertions or one other edit, and the stretches meet stretch by stretch:
// two runs as runs, the rest pair by pair by the walk's own rules. False
// leaves the target, untouched, to the walk: so many stretches that meeting
// them would cost more than the pairs, a pair the walk refuses, or a rule
// that puts an instruction in front of another.
bool merge_with_others(Target& t, MergeWork& work)
{
    // The merge's own copy of each side. An insertion is kept as its
    // numbers only, and its instruction copied just for a pair with an
    // other edit (a rule changes no more of an insertion than its numbers):
    // a full copy of every insertion was most of what a long run cost
    // beyond the runs themselves, in memory taken fresh at every merge.
    struct Numbers {
        uint32_t pos = 0, prior = 0;
        bool alive = true, dirty = false;
    };
    struct Side {
        std::vector<Insert>& from;
        std::vector<Numbers> numbers;
        std::vector<PlainSide> others;
        std::vector<uint32_t> other_of; // where an other edit's copy is, by its place in `from`
    };
    auto make_side = [&](std::vector<Insert>& from) {
        Side side{from, {}, {}, {}};
        side.numbers.resize(from.size());
        side.other_of.resize(from.size(), UINT32_MAX);
        for (size_t k = 0; k < from.size(); ++k) {
            const Instruction& instr = *from[k].instr;
            if (instr.type == Type::ArrayInsert) {
                const auto& a = instr.get_as<Instruction::ArrayInsert>();
                side.numbers[k].pos = a.ndx;
                side.numbers[k].prior = a.prior_size;
            }
            else if (instr.type == Type::InsertSubstring) {
                side.numbers[k].pos = instr.get_as<Instruction::InsertSubstring>().pos;
            }
            else {
                side.other_of[k] = uint32_t(side.others.size());
                side.others.emplace_back(instr, *from[k].changeset);
            }
        }
        work.steps += from.size();
        return side;
    };
    Side ours = make_side(t.ours), theirs = make_side(t.theirs);
    auto stretches = [](const Side& side) {
        std::vector<std::pair<size_t, size_t>> out;
        for (size_t k = 0; k < side.from.size(); ++k) {
            const bool insertion = side.other_of[k] == UINT32_MAX;
            if (!out.empty() && insertion && side.other_of[out.back().first] == UINT32_MAX)
                out.back().second = k + 1;
            else
                out.push_back({k, k + 1});
        }
        return out;
    };
    const auto our_stretches = stretches(ours), their_stretches = stretches(theirs);
    if (our_stretches.size() * their_stretches.size() > 4 * (t.ours.size() + t.theirs.size()))
        return false;

    // A run of insertions as place_runs takes it: the side's own records
    // with their numbers brought up to date when all of them are alive,
    // else a copy of those that are.
    std::vector<Insert> copy_ours, copy_theirs;
    std::vector<size_t> at_ours, at_theirs;
    struct Run {
        Insert* inserts;
        size_t size;
        const size_t* at; // where each stands in the side, or null: in order from `first`
        size_t first;
    };
    auto gather = [&](Side& side, std::pair<size_t, size_t> s, std::vector<Insert>& copy, std::vector<size_t>& at) {
        work.steps += s.second - s.first;
        bool all_alive = true;
        for (size_t k = s.first; k < s.second; ++k) {
            const Numbers& nb = side.numbers[k];
            Insert& ins = side.from[k];
            ins.pos = nb.pos;
            ins.prior_size = nb.prior;
            all_alive = all_alive && nb.alive;
        }
        if (all_alive)
            return Run{&side.from[s.first], s.second - s.first, nullptr, s.first};
        copy.clear();
        at.clear();
        for (size_t k = s.first; k < s.second; ++k) {
            if (side.numbers[k].alive) {
                copy.push_back(side.from[k]);
                at.push_back(k);
            }
        }
        return Run{copy.data(), copy.size(), at.data(), 0};
    };
    auto write_run = [&](Side& side, const Run& run, size_t other_count) {
        for (size_t r = 0; r < run.size; ++r) {
            Numbers& nb = side.numbers[run.at ? run.at[r] : run.first + r];
            const uint64_t result = run.inserts[r].result;
            if (t.list) {
                nb.pos = uint32_t(result);
                nb.prior = uint32_t(nb.prior + other_count);
                nb.dirty = true;
            }
            else if (result != nb.pos) {
                nb.pos = uint32_t(result);
                nb.dirty = true;
            }
        }
    };
    // An edit of a side as the rules take it: its own copy when it is not
    // an insertion, else a copy made for the pair, whose numbers `settle`
    // takes back.
    auto plain = [&](Side& side, size_t k, std::optional<PlainSide>& made) -> PlainSide& {
        if (side.other_of[k] != UINT32_MAX)
            return side.others[side.other_of[k]];
        const Insert& ins = side.from[k];
        made.emplace(*ins.instr, *ins.changeset);
        const Numbers& nb = side.numbers[k];
        if (t.list) {
            auto& a = made->as<Instruction::ArrayInsert>();
            a.ndx = nb.pos;
            a.prior_size = nb.prior;
        }
        else {
            made->as<Instruction::InsertSubstring>().pos = nb.pos;
        }
        return *made;
    };
    auto settle = [&](Side& side, size_t k, const std::optional<PlainSide>& made) {
        if (!made)
            return;
        Numbers& nb = side.numbers[k];
        if (t.list) {
            const auto& a = made->instr.get_as<Instruction::ArrayInsert>();
            nb.pos = a.ndx;
            nb.prior = a.prior_size;
        }
        else {
            nb.pos = made->instr.get_as<Instruction::InsertSubstring>().pos;
        }
        nb.alive = made->alive;
        nb.dirty = nb.dirty || made->is_dirty;
    };
    auto alive = [](const Side& side, size_t k) {
        return side.other_of[k] == UINT32_MAX ? side.numbers[k].alive : side.others[side.other_of[k]].alive;
    };
    try {
        for (auto a : our_stretches) {
            for (auto b : their_stretches) {
                if (ours.other_of[a.first] == UINT32_MAX && theirs.other_of[b.first] == UINT32_MAX) {
                    const Run run_ours = gather(ours, a, copy_ours, at_ours);
                    const Run run_theirs = gather(theirs, b, copy_theirs, at_theirs);
                    if (run_ours.size == 0 || run_theirs.size == 0)
                        continue;
                    if (!place_runs(run_ours.inserts, run_ours.size, run_theirs.inserts, run_theirs.size, t.list,
                                    work))
                        return false;
                    write_run(ours, run_ours, run_theirs.size);
                    write_run(theirs, run_theirs, run_ours.size);
                    continue;
                }
                for (size_t i = a.first; i < a.second; ++i) {
                    for (size_t j = b.first; j < b.second && alive(ours, i); ++j) {
                        if (!alive(theirs, j))
                            continue;
                        ++work.pairs;
                        std::optional<PlainSide> our_copy, their_copy;
                        PlainSide& major = plain(ours, i, our_copy);
                        PlainSide& minor = plain(theirs, j, their_copy);
                        meet(major, minor, t.list);
                        settle(ours, i, our_copy);
                        settle(theirs, j, their_copy);
                        if (!major.alive)
                            t.erased.push_back({i, j, true});
                        if (!minor.alive)
                            t.erased.push_back({i, j, false});
                    }
                }
            }
        }
    }
    catch (const sync::TransformError&) {
        t.erased.clear();
        return false;
    }
    catch (const PlainSide::Prepends&) {
        t.erased.clear();
        return false;
    }
    auto write = [&](Side& side) {
        for (size_t k = 0; k < side.from.size(); ++k) {
            Insert& ins = side.from[k];
            if (side.other_of[k] != UINT32_MAX) {
                const PlainSide& p = side.others[side.other_of[k]];
                if (p.is_dirty)
                    ins.changeset->is_dirty = true;
                if (!p.alive)
                    ins.slot->erase(0);
                else
                    *ins.instr = p.instr;
                continue;
            }
            const Numbers& nb = side.numbers[k];
            if (nb.dirty)
                ins.changeset->is_dirty = true;
            if (!nb.alive) {
                ins.slot->erase(0);
            }
            else if (t.list) {
                auto& a = ins.instr->get_as<Instruction::ArrayInsert>();
                a.ndx = nb.pos;
                a.prior_size = nb.prior;
            }
            else {
                ins.instr->get_as<Instruction::InsertSubstring>().pos = nb.pos;
            }
        }
    };
    write(ours);
    write(theirs);
    return true;
}

// A list or text field by its class, object and field names, viewing the
// strings of the changeset it was first met in (the merge adds none to any
// changeset before the runs are merged).
struct TargetKey {
    bool list;
    std::string_view table;
    sync::ObjectID object;
    std::string_view field;

    bool operator==(const TargetKey& other) const noexcept
    {
        return list == other.list && object == other.object && table == other.table && field == other.field;
    }
};

struct TargetKeyHash {
    size_t operator()(const TargetKey& k) const noexcept
    {
        size_t h = std::hash<std::string_view>()(k.table) * 31 + std::hash<std::string_view>()(k.field);
        h = h * 31 + std::hash<uint64_t>()(k.object.hi) * 7 + std::hash<uint64_t>()(k.object.lo);
        return h * 2 + (k.list ? 1 : 0);
    }
};

StringData name_of(const Changeset& cs, sync::InternString s) noexcept
{
    return s == sync::InternString::npos ? StringData() : cs.get_string(s);
}

} // namespace

void InsertRuns::merge(Changeset* their, size_t their_size, Changeset* const* ours, size_t our_size,
                       MergeWork& work)
{
    m_links_matter = false;
    m_taken.clear();
    m_taken_local.clear();
    std::unordered_map<TargetKey, Target, TargetKeyHash> targets;

    // Incoming insertions are met in ascending version, as the index orders
    // the changesets it walks.
    std::vector<Changeset*> incoming;
    for (size_t i = 0; i < their_size; ++i)
        incoming.push_back(&their[i]);
    std::stable_sort(incoming.begin(), incoming.end(), [&](const Changeset* a, const Changeset* b) {
        ++work.steps;
        return a->version < b->version || (a->version == b->version && a < b);
    });

    bool empty_erasure = false;
    auto gather = [&](Changeset& cs, bool local) {
        StringData table;
        sync::ObjectID object{~uint64_t(0), ~uint64_t(0)};
        StringData field;
        for (auto it = cs.begin(); it != cs.end(); ++it) {
            ++work.steps;
            Instruction& instr = *it;
            bool alone = it.m_inner->size() == 1;
            auto note = [&](bool list, const sync::ObjectID& obj, StringData fld, bool is_insert, uint64_t pos,
                            uint64_t size, uint32_t prior, bool erase = false, bool other = false) {
                Target& t = targets[TargetKey{list, std::string_view(table.data(), table.size()), obj,
                                              std::string_view(fld.data(), fld.size())}];
                t.table = std::string_view(table.data(), table.size());
                t.object = obj;
                t.list = list;
                if (!t.fits)
                    return;
                if (!(is_insert || erase || other) || !alone || (size == 0 && !other)) {
                    t.fits = false;
                    return;
                }
                t.erasures |= erase;
                t.others |= other;
                Insert ins{it.m_inner, &instr, &cs, pos, size, prior};
                ins.erase = erase;
                (local ? t.ours : t.theirs).push_back(ins);
            };
            switch (instr.type) {
                case Type::SelectTable:
                    table = cs.get_string(instr.get_as<Instruction::SelectTable>().table);
                    object = sync::ObjectID{~uint64_t(0), ~uint64_t(0)};
                    field = StringData();
                    break;
                case Type::SelectField: {
                    const auto& sf = instr.get_as<Instruction::SelectField>();
                    object = sf.object;
                    field = name_of(cs, sf.field);
                    break;
                }
                case Type::EraseObject:
                case Type::EraseTable:
                case Type::ClearTable:
                case Type::EraseColumn:
                    return false;
                case Type::ArrayInsert: {
                    const auto& ins = instr.get_as<Instruction::ArrayInsert>();
                    note(true, object, field, true, ins.ndx, 1, ins.prior_size);
                    break;
                }
                case Type::ArrayErase: {
                    const auto& e = instr.get_as<Instruction::ArrayErase>();
                    note(true, object, field, false, e.ndx, 1, e.prior_size, true);
                    break;
                }
                case Type::ArraySet:
                case Type::ArrayMove:
                case Type::ArraySwap:
                    note(true, object, field, false, 0, 0, 0, false, true);
                    break;
                case Type::ArrayClear:
                    note(true, object, field, false, 0, 0, 0);
                    break;
                case Type::InsertSubstring: {
                    const auto& ins = instr.get_as<Instruction::InsertSubstring>();
                    note(false, ins.object, name_of(cs, ins.field), true, ins.pos, ins.value.size, 0);
                    break;
                }
                case Type::EraseSubstring: {
                    const auto& e = instr.get_as<Instruction::EraseSubstring>();
                    // An erasure of nothing is refused by the walk when it
                    // meets any other erasure, of any text.
                    if (e.size == 0)
                        empty_erasure = true;
                    note(false, e.object, name_of(cs, e.field), false, e.pos, e.size, 0, true);
                    break;
                }
                case Type::Set: {
                    const auto& s = instr.get_as<Instruction::Set>();
                    note(false, s.object, name_of(cs, s.field), false, 0, 0, 0, false, true);
                    break;
                }
                case Type::AddInteger: {
                    const auto& a = instr.get_as<Instruction::AddInteger>();
                    note(false, a.object, name_of(cs, a.field), false, 0, 0, 0);
                    break;
                }
                default:
                    break;
            }
        }
        return true;
    };
    for (Changeset* cs : incoming) {
        if (!gather(*cs, false)) {
            m_links_matter = true;
            return;
        }
    }
    for (size_t i = 0; i < our_size; ++i) {
        if (!gather(*ours[i], true)) {
            m_links_matter = true;
            return;
        }
    }
    for (auto& [key, t] : targets) {
        if (!t.fits || (t.erasures && !t.list && empty_erasure) || (t.erasures && t.others))
            continue;
        if (!t.ours.empty() && !t.theirs.empty() &&
            !(t.others     ? merge_with_others(t, work)
              : !t.erasures ? merge_target(t, work)
              : t.list      ? merge_list_pairs(t, work)
                            : merge_text_pairs(t, work)))
            continue;
        (void)key;
        for (const std::vector<Insert>* side : {&t.ours, &t.theirs}) {
            for (const Insert& ins : *side)
                m_taken.insert(ins.slot);
        }
        const size_t first = m_taken_local.size();
        for (const Insert& ins : t.ours)
            m_taken_local.push_back(Local{ins.changeset, ins.slot, std::string(t.table), t.object, nullptr, {}});
        for (const PairErased& e : t.erased) {
            Local& local = m_taken_local[first + e.local];
            if (e.local_erased)
                local.erased_by = t.theirs[e.incoming].slot;
            else
                local.erased.push_back(t.theirs[e.incoming].slot);
        }
    }
}

} // namespace tessel::_impl
