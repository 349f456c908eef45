/*
 * Drives BpTree through appends, inserts, sets, erases, searches, clears and slice writes, and
 * compares each result with a plain vector, with sizes worked out by hand or with a second tree.
 * Trees usually hang from a stand-alone parent slot, so a test can see whether a new root was
 * published there. Values are read back through the tree itself, while shape is read from node
 * headers and slots by check_bptree, elements and the helpers below. Tests about copying and
 * damage fill the tree first, then freeze the allocator, then attach again from the parent slot;
 * that order must be kept.
 */
#include <tessel/bptree.hpp>

#include <algorithm>
#include <climits>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include <tessel/column.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/alloc_slab.hpp>
#include <tessel/impl/output_stream.hpp>

#include <gtest/gtest.h>

#include "support/bptree_check.hpp"
#include "support/frozen_alloc.hpp"
#include "support/image_alloc.hpp"
#include "support/random_seed.hpp"

using namespace tessel;
using tessel::test::check_bptree;
using tessel::test::elements;
using tessel::test::FrozenAlloc;
using tessel::test::RefHolder;
using tessel::test::write_slice_of;

namespace {

using Opt = util::Optional<int64_t>;
using IntTree = BpTree<int64_t>;
using NullTree = BpTree<Opt>;

// A tree in the heap, hanging from a parent slot as a column's root does.
template <class T>
struct Tree {
    // Holds the ref of the current root. A change that replaces the root must store the new ref
    // here, which is why many tests compare it with tree.get_ref().
    RefHolder parent;
    BpTree<T> tree;

    explicit Tree(Allocator& alloc = Allocator::get_default(), Array::Type leaf_type = Array::type_Normal)
        : tree(alloc)
    {
        // The root is created before the tree has a parent, so the first ref has to be copied into
        // the slot by hand. Without that last assignment the slot would not name the root until
        // some later change replaced it.
        tree.create(leaf_type);
        tree.set_parent(&parent, 0);
        parent.ref = tree.get_ref();
    }
    ~Tree()
    {
        // Frees whatever root the tree has by now, so a test that swaps the root must free the old
        // one itself and may hand over the new one.
        tree.destroy();
    }

    test::BpTreeShape shape() const
    {
        // The last argument is the number of elements in each leaf that are not rows. A nullable
        // leaf has one, its marker, so 1000 rows are 1001 elements there.
        return check_bptree(tree.get_ref(), tree.get_alloc(), std::is_same_v<T, Opt> ? 1 : 0);
    }
    std::vector<T> values() const
    {
        // Goes through get() for each index, so every value is found by its own descent from the
        // root and a wrong count or offset in an inner node shows up as a wrong value.
        std::vector<T> out;
        for (size_t i = 0; i < tree.size(); ++i)
            out.push_back(tree.get(i));
        return out;
    }
};

size_t node_size(const Allocator& alloc, ref_type ref)
{
    // The count is the header's, so for a nullable leaf it includes the marker.
    return Array::get_size_from_header(alloc.translate(ref));
}

// Element counts of the children of an inner root, read through the
// children's own headers (leaves only).
std::vector<size_t> leaf_sizes(const Allocator& alloc, ref_type root)
{
    std::vector<int64_t> e = elements(alloc, root);
    std::vector<size_t> out;
    // Slot 0 (compact count or offsets ref) and the last slot (the total) are not children. A root
    // of 4 slots therefore gives the children in slots 1 and 2.
    for (size_t i = 1; i + 1 < e.size(); ++i)
        out.push_back(node_size(alloc, ref_type(e[i])));
    return out;
}

// Running totals from an inner node's offsets array, or nothing if the node is compact. The low
// bit of slot 0 tells the forms apart: odd is a tagged number, as 2001 for 1000 elements per
// child, and even is the ref of the offsets array.
std::vector<int64_t> offsets_of(const Allocator& alloc, ref_type inner)
{
    int64_t first = elements(alloc, inner)[0];
    if (first & 1)
        return {};
    return elements(alloc, ref_type(first));
}

// Each value follows from its index, so an element that ends up in the wrong place is seen at
// once.
std::vector<int64_t> iota(size_t n, int64_t from = 0)
{
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = from + int64_t(i);
    return v;
}

} // namespace

TEST(BpTree, AppendsStayCompact)
{
    Tree<int64_t> t;
    // One more than a leaf holds, so the root leaf becomes an inner node over leaves of 1000 and
    // 1.
    for (int64_t i = 0; i < 1001; ++i)
        t.tree.add(i);
    Allocator& alloc = t.tree.get_alloc();
    ASSERT_FALSE(t.tree.root_is_leaf());
    std::vector<int64_t> root = elements(alloc, t.tree.get_ref());
    // Slot 0, two children and the total. Numbers are stored tagged as 2n + 1: 1000 elements per
    // child gives 2001, and a total of 1001 gives 2003.
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0], 2001);
    EXPECT_EQ(root[3], 2003);
    EXPECT_EQ(leaf_sizes(alloc, t.tree.get_ref()), (std::vector<size_t>{1000, 1}));
    EXPECT_EQ(t.parent.ref, t.tree.get_ref());
    EXPECT_EQ(t.values(), iota(1001));

    // A second level from appends alone is compact at every node.
    for (int64_t i = 1001; i < 1000 * 1000 + 1; ++i)
        t.tree.add(i);
    // A root of 1000 full leaves holds 1000 * 1000 elements, so the one appended after them needs
    // a new root above it: depth 3, with 1000 * 1000 elements per child in slot 0.
    auto shape = t.shape();
    EXPECT_EQ(shape.error, "");
    EXPECT_TRUE(shape.all_compact);
    EXPECT_EQ(shape.depth, 3u);
    root = elements(alloc, t.tree.get_ref());
    EXPECT_EQ(root[0], 2 * 1000 * 1000 + 1);
    EXPECT_EQ(root.back(), 2 * (1000 * 1000 + 1) + 1);
    EXPECT_EQ(t.tree.get(999999), 999999);
    EXPECT_EQ(t.tree.get(1000000), 1000000);
}

// Appending many copies at once fills each leaf in one visit and raises the
// counts on its path once: the tree must come out as appends one by one
// make it, from any start, compact or general.
TEST(BpTree, AppendingManyCopiesMatchesAppendingOneByOne)
{
    struct Case {
        size_t start;
        bool general; // an insertion inside first makes the root general
        size_t count;
    };
    // The counts sit on leaf borders: 5 + 995 fills a leaf exactly, 999 + 2 crosses into a new
    // one, 1000 + 1000 starts at a full leaf, and the last case grows a third level. A general
    // case holds one element more than its start, so 2001 + 1 + 999 ends one past three thousand.
    const Case cases[] = {{0, false, 2},       {5, false, 995},     {999, false, 2},    {1000, false, 1000},
                          {1500, false, 2500}, {1500, true, 2500},  {2001, true, 999},  {0, false, 1000 * 1000 + 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.count << (c.general ? " general" : ""));
        Tree<int64_t> bulk;
        Tree<int64_t> single;
        for (Tree<int64_t>* t : {&bulk, &single}) {
            for (size_t i = 0; i < c.start; ++i)
                t->tree.add(int64_t(i));
            // Index c.start / 2 lies inside a full first leaf in the general cases. For 1500 it is
            // 750, which splits that leaf into 751 and 250, so the children no longer have equal
            // sizes.
            if (c.general && c.start > 0)
                t->tree.insert(c.start / 2, -1);
        }
        // npos means append, which may keep the nodes compact. Passing the tree's size instead
        // would add the same values but leave a split root in general form.
        bulk.tree.insert(npos, 7, c.count);
        for (size_t i = 0; i < c.count; ++i)
            single.tree.add(7);
        ASSERT_EQ(bulk.tree.size(), single.tree.size());
        EXPECT_EQ(bulk.parent.ref, bulk.tree.get_ref());
        auto bulk_shape = bulk.shape();
        auto single_shape = single.shape();
        EXPECT_EQ(bulk_shape.error, "");
        EXPECT_EQ(bulk_shape.depth, single_shape.depth);
        EXPECT_EQ(bulk_shape.all_compact, single_shape.all_compact);
        Allocator& alloc = bulk.tree.get_alloc();
        EXPECT_EQ(test::leaf_sizes(bulk.tree.get_ref(), alloc), test::leaf_sizes(single.tree.get_ref(), alloc));
        // values() descends once per element, so the case of a million copies is checked by its
        // last element only, besides the leaf sizes above.
        if (c.count < 10000)
            EXPECT_EQ(bulk.values(), single.values());
        else
            EXPECT_EQ(bulk.tree.get(c.start + c.count - 1), 7);
    }

    // Nullable leaves count their rows apart from their elements.
    Tree<Opt> nulls;
    nulls.tree.add(Opt(1));
    // Row 0 has a value and rows 1 to 2500 are null. Rows 1000 and 2500 lie in the second and
    // third leaves, so the count must leave out the marker of each leaf before them.
    nulls.tree.insert(npos, Opt(), 2500);
    EXPECT_EQ(nulls.shape().error, "");
    ASSERT_EQ(nulls.tree.size(), 2501u);
    EXPECT_EQ(nulls.tree.get(0), Opt(1));
    EXPECT_FALSE(nulls.tree.get(1000));
    EXPECT_FALSE(nulls.tree.get(2500));
}

// A set that fits a writable leaf's width goes in place; one that does not
// widens the leaf through its accessor, which may move it.
TEST(BpTree, SetsInPlaceOnlyWhatFitsTheLeaf)
{
    Tree<int64_t> t;
    for (int64_t i = 0; i < 2500; ++i)
        t.tree.add(i % 4);
    ASSERT_FALSE(t.tree.root_is_leaf());
    std::vector<int64_t> model(2500);
    for (size_t i = 0; i < model.size(); ++i)
        model[i] = int64_t(i % 4);
    // The leaves start with values 0 to 3. In the second leaf 3 and 0 fit that width, 200 does not
    // and forces a wider leaf, and -5 then fits the widened one. Rows 2499 and 999 widen the other
    // two leaves, and row 0 fits before its leaf is widened.
    for (auto [ndx, value] : std::vector<std::pair<size_t, int64_t>>{
             {1500, 3}, {1501, 0}, {1502, 200}, {1503, -5}, {2499, int64_t(1) << 40}, {0, 1}, {999, 1000}}) {
        t.tree.set(ndx, value);
        model[ndx] = value;
    }
    EXPECT_EQ(t.values(), model);
    EXPECT_EQ(t.shape().error, "");

    Tree<double> d;
    for (int i = 0; i < 1500; ++i)
        d.tree.add(double(i));
    // Both values are exact in binary, so they can be compared with ==. Row 1202, next to the two
    // changed rows, shows that the writes stayed within their own elements.
    d.tree.set(1200, 0.5);
    d.tree.set(1201, -1.25);
    EXPECT_EQ(d.tree.get(1200), 0.5);
    EXPECT_EQ(d.tree.get(1201), -1.25);
    EXPECT_EQ(d.tree.get(1202), 1202.0);
}

// A full leaf splits where the new element goes: the left leaf keeps the elements before it and
// takes the new one, and the right leaf gets the rest. Position 500 gives 501 and 500, position 0
// gives 1 and 1000. At the end nothing is left to move, so the new element starts the right leaf
// alone.
TEST(BpTree, FullLeafRootSplitsByPosition)
{
    // position, left and right leaf sizes, root offsets (empty: compact)
    struct Case {
        size_t pos;
        size_t left;
        size_t right;
        std::vector<int64_t> offsets;
    } cases[] = {
        {500, 501, 500, {501}},
        {0, 1, 1000, {1}},
        {999, 1000, 1, {1000}},
        {1000, 1000, 1, {1000}}, // the size, not npos: split as an append, but general
        {npos, 1000, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        Tree<int64_t> t;
        std::vector<int64_t> model = iota(1000);
        for (int64_t v : model)
            t.tree.add(v);
        t.tree.insert(c.pos, -7);
        // npos is not a position in the vector, so it has to be turned into end() before the
        // iterator arithmetic.
        model.insert(c.pos == npos ? model.end() : model.begin() + std::ptrdiff_t(c.pos), -7);
        Allocator& alloc = t.tree.get_alloc();
        EXPECT_EQ(leaf_sizes(alloc, t.tree.get_ref()), (std::vector<size_t>{c.left, c.right}));
        EXPECT_EQ(offsets_of(alloc, t.tree.get_ref()), c.offsets);
        EXPECT_EQ(t.values(), model);
        EXPECT_EQ(t.shape().error, "");
    }
}

// An index equal to a child's offset could mean the end of that child or the front of the next.
// The tree takes the first: with offsets [501], index 501 makes child 0 grow to 502 while child 1
// stays at 500, and the offset must follow.
TEST(BpTree, InsertAtAChildsEndAppendsToThatChild)
{
    Tree<int64_t> t;
    std::vector<int64_t> model = iota(1000);
    for (int64_t v : model)
        t.tree.add(v);
    t.tree.insert(500, -1); // children 501 and 500, offsets [501]
    model.insert(model.begin() + 500, -1);
    t.tree.insert(501, -2); // the end of child 0
    model.insert(model.begin() + 501, -2);
    Allocator& alloc = t.tree.get_alloc();
    EXPECT_EQ(leaf_sizes(alloc, t.tree.get_ref()), (std::vector<size_t>{502, 500}));
    EXPECT_EQ(offsets_of(alloc, t.tree.get_ref()), (std::vector<int64_t>{502}));
    t.tree.insert(0, -3); // index 0 goes to the front of child 0
    model.insert(model.begin(), -3);
    EXPECT_EQ(leaf_sizes(alloc, t.tree.get_ref()), (std::vector<size_t>{503, 500}));
    EXPECT_EQ(t.values(), model);
}

// Once an inner node has an offsets array it keeps it, whatever is appended later. That holds
// after an erase that leaves a leaf short as well as after an insertion that splits one.
TEST(BpTree, InsertOrInnerEraseTurnsCompactNodesGeneralForGood)
{
    for (bool by_erase : {false, true}) {
        SCOPED_TRACE(by_erase);
        Tree<int64_t> t;
        std::vector<int64_t> model = iota(3500);
        for (int64_t v : model)
            t.tree.add(v);
        Allocator& alloc = t.tree.get_alloc();
        ASSERT_TRUE(offsets_of(alloc, t.tree.get_ref()).empty());
        if (by_erase) {
            // The second leaf drops to 999, so the running totals become 1000, 1000 + 999 = 1999
            // and 2999. The last leaf, of 500, has no entry.
            t.tree.erase(1500, false);
            model.erase(model.begin() + 1500);
            EXPECT_EQ(offsets_of(alloc, t.tree.get_ref()), (std::vector<int64_t>{1000, 1999, 2999}));
        }
        else {
            // The second leaf splits into 501 and 500, so there are five children with totals
            // 1000, 1501, 2001 and 3001 before the last.
            t.tree.insert(1500, -1);
            model.insert(model.begin() + 1500, -1);
            EXPECT_EQ(offsets_of(alloc, t.tree.get_ref()), (std::vector<int64_t>{1000, 1501, 2001, 3001}));
        }
        // The last leaf holds 500, so 600 appends fill it and start another. The general node has
        // to add a child and an offset, besides raising its total.
        for (int i = 0; i < 600; ++i) {
            t.tree.add(i);
            model.push_back(i);
        }
        auto shape = t.shape();
        EXPECT_EQ(shape.error, "");
        EXPECT_FALSE(shape.all_compact);
        EXPECT_EQ(t.values(), model);
    }
}

TEST(BpTree, FullInnerNodeSplitsAtEveryChildPosition)
{
    // A root of 1000 full leaves; a split of child c forces the root to
    // split with c = 999 (last child) and c < 999.
    struct Case {
        size_t pos;
        bool append;
    } cases[] = {{npos, true}, {999999, false}, {1000000 - 1000, false}, {437210, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        Tree<int64_t> t;
        for (int64_t i = 0; i < 1000 * 1000; ++i)
            t.tree.add(i);
        Allocator& alloc = t.tree.get_alloc();
        // 1000 children besides slot 0 and the total: the root cannot take another child.
        ASSERT_EQ(node_size(alloc, t.tree.get_ref()), 1002u);
        t.tree.insert(c.pos, -5);
        auto shape = t.shape();
        ASSERT_EQ(shape.error, "");
        EXPECT_EQ(shape.depth, 3u);
        EXPECT_EQ(shape.size, 1000001u);
        // Only the append leaves the nodes compact. Position 437210, for example, splits its leaf
        // into 211 and 790, which a fixed count per child cannot describe.
        EXPECT_EQ(shape.all_compact, c.append);
        size_t at = c.pos == npos ? 1000000 : c.pos;
        EXPECT_EQ(t.tree.get(at), -5);
        if (at > 0) {
            EXPECT_EQ(t.tree.get(at - 1), int64_t(at - 1));
        }
        if (at < 1000000) {
            EXPECT_EQ(t.tree.get(at + 1), int64_t(at));
        }
        EXPECT_EQ(t.tree.get(0), at == 0 ? -5 : 0);
        EXPECT_EQ(t.tree.back(), at == 1000000 ? -5 : 999999);
        // Every element, in order.
        size_t i = 0;
        for (; i < at; ++i)
            ASSERT_EQ(t.tree.get(i), int64_t(i));
        // The increment steps over the inserted element. Each value after it has moved up by one,
        // so index i holds i - 1.
        for (++i; i < 1000001; ++i)
            ASSERT_EQ(t.tree.get(i), int64_t(i - 1));
    }
}

TEST(BpTree, RootCollapsesThroughSingleChildChains)
{
    Allocator& alloc = Allocator::get_default();
    // Hand-built: root -> inner -> inner -> two leaves of 2 and 1 elements.
    Array leaf_a(alloc), leaf_b(alloc), mid(alloc), top(alloc), root(alloc);
    leaf_a.create(Array::type_Normal);
    leaf_a.add(10);
    leaf_a.add(11);
    leaf_b.create(Array::type_Normal);
    leaf_b.add(20);
    mid.create(Array::type_InnerBptreeNode);
    // Slots of a compact node over two leaves: 2 * 2 + 1 says two elements per child, then the two
    // refs, then 2 * 3 + 1 for the total of three.
    for (int64_t v : {int64_t(2 * 2 + 1), int64_t(leaf_a.get_ref()), int64_t(leaf_b.get_ref()), int64_t(7)})
        mid.add(v);
    top.create(Array::type_InnerBptreeNode);
    // A compact node may have a last child that is not full, so a nominal 1000 * 1000 per child is
    // valid over three elements: any index divided by it gives child 0. The root above does the
    // same with 1000 times as many.
    for (int64_t v : {int64_t(2 * 1000 * 1000 + 1), int64_t(mid.get_ref()), int64_t(7)})
        top.add(v);
    root.create(Array::type_InnerBptreeNode);
    for (int64_t v : {int64_t(2 * 1000 * 1000 * 1000 + 1), int64_t(top.get_ref()), int64_t(7)})
        root.add(v);

    RefHolder parent;
    parent.ref = root.get_ref();
    IntTree tree(alloc);
    tree.set_parent(&parent, 0);
    tree.init_from_parent();
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_EQ(check_bptree(tree.get_ref(), alloc).error, "");

    // Erasing leaves the root with one child: the chain down to the first
    // node of two children goes, and that node becomes the root.
    tree.erase(0, false);
    // The node keeps its ref: the collapse makes the existing node the root and does not copy it.
    // The parent slot must name it too, as the nodes above it are gone.
    EXPECT_EQ(tree.get_ref(), mid.get_ref());
    EXPECT_EQ(parent.ref, mid.get_ref());
    EXPECT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.get(0), 11);
    EXPECT_EQ(tree.get(1), 20);
    EXPECT_EQ(check_bptree(tree.get_ref(), alloc).error, "");

    // Then the last two-child node collapses into its leaf.
    tree.erase(1, true);
    // The second leaf loses its only element and goes, which leaves one child. That child, the
    // first leaf, then becomes the root under its old ref.
    ASSERT_TRUE(tree.root_is_leaf());
    EXPECT_EQ(tree.get_ref(), leaf_a.get_ref());
    EXPECT_EQ(parent.ref, leaf_a.get_ref());
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.get(0), 11);
    // This tree is not held by the Tree fixture, so nothing else frees its last leaf.
    tree.destroy();
}

TEST(BpTree, ErasingEverythingKeepsTheLastLeafsType)
{
    for (auto type : {Array::type_Normal, Array::type_HasRefs}) {
        for (bool from_end : {true, false}) {
            SCOPED_TRACE(testing::Message() << type << from_end);
            Tree<int64_t> t(Allocator::get_default(), type);
            for (int64_t i = 0; i < 2500; ++i)
                t.tree.add(2 * i + 1); // tagged, so refs leaves hold no refs
            ASSERT_FALSE(t.tree.root_is_leaf());
            for (size_t n = 2500; n > 0; --n) {
                // The second argument tells the tree that the index is its last one. From the
                // front that is so only when a single element is left, hence n == 1.
                if (from_end)
                    t.tree.erase(n - 1, true);
                else
                    t.tree.erase(0, n == 1);
                // n is the size before the erase, so 1000 elements remain here. From the end they
                // all lie in the first leaf, and the root above it must be gone.
                if (n == 1001 && from_end) {
                    EXPECT_EQ(t.shape().depth, 1u); // one leaf left: it is the root
                }
            }
            ASSERT_TRUE(t.tree.root_is_leaf());
            EXPECT_EQ(t.tree.size(), 0u);
            EXPECT_EQ(t.tree.get_root_array().has_refs(), type == Array::type_HasRefs);
            EXPECT_EQ(t.parent.ref, t.tree.get_ref());
        }
    }
}

TEST(BpTree, ClearKeepsTheLeafTypeOfTheTree)
{
    for (auto type : {Array::type_Normal, Array::type_HasRefs}) {
        SCOPED_TRACE(type);
        Tree<int64_t> t(Allocator::get_default(), type);
        for (int64_t i = 0; i < 1500; ++i)
            t.tree.add(2 * i + 1);
        t.tree.clear();
        ASSERT_TRUE(t.tree.root_is_leaf());
        EXPECT_EQ(t.tree.size(), 0u);
        EXPECT_EQ(t.parent.ref, t.tree.get_ref());
        // A tree of refs must stay one, or the refs stored next would
        // escape freeing and writing.
        EXPECT_EQ(t.tree.get_root_array().has_refs(), type == Array::type_HasRefs);
    }
    Tree<Opt> t;
    for (int64_t i = 0; i < 1500; ++i)
        t.tree.add(i % 3 ? Opt(i) : Opt());
    t.tree.clear();
    ASSERT_TRUE(t.tree.root_is_leaf());
    EXPECT_EQ(t.tree.size(), 0u);
    // Even an empty nullable leaf has one element, so the raw size is 1 where the tree's size is
    // 0.
    EXPECT_EQ(t.tree.get_root_array().size(), 1u); // the marker alone
    EXPECT_FALSE(t.tree.get_root_array().has_refs());
}

TEST(BpTree, GetReadsLeavesOfEveryWidth)
{
    // The largest and smallest value of each width, so that every leaf of
    // a tree holds one width: leaf roots and leaves below an inner root.
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const int64_t max64 = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t low, high;
    } cases[] = {
        {0, 0}, {0, 1}, {0, 3}, {0, 15}, {-128, 127}, {-32768, 32767}, {INT32_MIN, INT32_MAX}, {min64, max64},
    };
    for (const auto& c : cases) {
        for (size_t n : {size_t(7), size_t(2500)}) {
            SCOPED_TRACE(testing::Message() << c.high << " " << n);
            Tree<int64_t> ints;
            Tree<Opt> nullable;
            std::vector<int64_t> model;
            std::vector<Opt> nullable_model;
            for (size_t i = 0; i < n; ++i) {
                // The sum of low and high cannot overflow: both are int64_t and of opposite sign
                // where they are large. For the 64-bit case it is -1, and the middle value is 0.
                int64_t v = i % 3 == 0 ? c.low : i % 3 == 1 ? c.high : (c.low + c.high) / 2;
                ints.tree.add(v);
                model.push_back(v);
                // Every fourth row is null while the values repeat every three rows, so over the
                // longer trees nulls take the place of low, high and middle values alike.
                Opt o = i % 4 == 3 ? Opt() : Opt(v);
                nullable.tree.add(o);
                nullable_model.push_back(o);
            }
            EXPECT_EQ(ints.values(), model);
            EXPECT_EQ(nullable.values(), nullable_model);
        }
    }
}

TEST(BpTree, NullableLeavesCountRows)
{
    Tree<Opt> t;
    std::vector<Opt> model;
    // Nulls fall on the multiples of 7. Row 7 gets a value below, so the first null from row 1 on
    // is row 14; row 1500 is made null, so a search from 1499 meets it before the next multiple,
    // 1505.
    for (int64_t i = 0; i < 2100; ++i) {
        Opt v = i % 7 == 0 ? Opt() : Opt(i - 1000);
        t.tree.add(v);
        model.push_back(v);
    }
    EXPECT_EQ(t.tree.size(), 2100u);
    EXPECT_EQ(t.shape().error, "");
    EXPECT_EQ(t.values(), model);
    t.tree.set_null(1500);
    model[1500] = Opt();
    t.tree.set(7, Opt(int64_t(1) << 40));
    model[7] = Opt(int64_t(1) << 40);
    EXPECT_EQ(t.values(), model);
    EXPECT_EQ(t.tree.find_first(Opt()), 0u);
    EXPECT_EQ(t.tree.find_first(Opt(), 1), 14u);
    EXPECT_EQ(t.tree.find_first(Opt(), 1499), 1500u);
    EXPECT_EQ(t.tree.find_first(Opt(int64_t(1) << 40)), 7u);
    // The values from the loop end at 2099 - 1000 = 1099, so 5000 is in no leaf and the search
    // runs through the whole tree.
    EXPECT_EQ(t.tree.find_first(Opt(5000)), npos);
}

// Covers both ways to a leaf: the root itself, and a leaf below an inner root, where row 1000 is
// the only row of the second leaf. A death test runs its statement in a child process, so the
// trees here are still whole when they are destroyed.
TEST(BpTree, IntegerTreeCannotHoldNull)
{
    Tree<int64_t> leaf_root;
    leaf_root.tree.add(1);
    EXPECT_DEATH(leaf_root.tree.set_null(0), "Assertion failed: false");
    Tree<int64_t> inner_root;
    for (int64_t i = 0; i < 1001; ++i)
        inner_root.tree.add(i);
    EXPECT_DEATH(inner_root.tree.set_null(1000), "Assertion failed: false");
}

TEST(BpTree, ChangeOfAFileTreeCopiesOnlyItsPath)
{
    FrozenAlloc alloc;
    RefHolder parent;
    IntTree tree(alloc);
    tree.create();
    tree.set_parent(&parent, 0);
    parent.ref = tree.get_ref();
    for (int64_t i = 0; i < 5000; ++i)
        tree.add(i);
    // Splits the full first leaf into 11 and 990. The six leaves then end before rows 11, 1001,
    // 2001, 3001, 4001 and 5001, which decides which of them the changes below copy.
    tree.insert(10, -10); // general form, with an offsets array
    // From here on the nodes made so far are read-only and stand for the file. The tree has to
    // attach again from the parent slot, since it was built while they were still writable.
    alloc.freeze();
    tree.init_from_parent();
    ref_type old_root = parent.ref;

    auto writable_nodes = [&](ref_type root) {
        // Nodes above the baseline: root, offsets, children.
        size_t n = 0;
        std::vector<int64_t> e = elements(alloc, root);
        // Each negated bool adds 1 for a node that is a writable copy. The offsets array is
        // counted only in general form, where slot 0 is even and holds its ref.
        n += !alloc.is_read_only(root);
        if ((e[0] & 1) == 0)
            n += !alloc.is_read_only(ref_type(e[0]));
        for (size_t i = 1; i + 1 < e.size(); ++i)
            n += !alloc.is_read_only(ref_type(e[i]));
        return n;
    };

    // A set changes no count, so the offsets array stays shared with the old tree: only the root
    // and the fifth leaf are copied.
    tree.set(4000, 77);
    EXPECT_NE(parent.ref, old_root);
    EXPECT_EQ(writable_nodes(parent.ref), 2u); // root and one leaf
    // Row 2000 is the last of the third leaf. Removing it shifts the totals after it, so now the
    // offsets array has to be copied as well.
    tree.erase(2000, false);
    EXPECT_EQ(writable_nodes(parent.ref), 4u); // and the offsets, and another leaf
    // Row 10 is in the first leaf, which has room for it. The root and the offsets are writable
    // already, so that leaf is the only new copy.
    tree.insert(10, -11);
    EXPECT_EQ(writable_nodes(parent.ref), 5u);
    EXPECT_EQ(alloc.read_only_frees, 5u); // each copied node once, nothing else

    // The old root still reads the old values.
    IntTree old(alloc);
    // Attaches by ref without a parent slot, because the slot now names the new root. The
    // read-only nodes freed above still have their contents, which is what lets an older reader go
    // on.
    old.init_from_mem(alloc, MemRef(alloc.translate(old_root), old_root));
    ASSERT_EQ(old.size(), 5001u);
    EXPECT_EQ(old.get(10), -10);
    EXPECT_EQ(old.get(4000), 3999);
    EXPECT_EQ(old.get(2000), 1999);
    EXPECT_EQ(tree.get(4000), 77);
    EXPECT_EQ(tree.get(11), -10);
    EXPECT_EQ(tree.get(10), -11);
    EXPECT_EQ(check_bptree(parent.ref, alloc).error, "");
}

namespace {

// A parent slot whose writes can be made to fail.
class FailingParent : public ArrayParent {
public:
    ref_type ref = 0;
    bool fail = false;
    void update_child_ref(size_t, ref_type new_ref) override
    {
        // Throws before the ref is stored, so a refused update leaves the slot as it was.
        if (fail)
            throw std::bad_alloc();
        ref = new_ref;
    }
    ref_type get_child_ref(size_t) const noexcept override
    {
        return ref;
    }
    std::pair<ref_type, size_t> get_parent_info(size_t ndx) const noexcept override
    {
        return {0, ndx};
    }
};

} // namespace

TEST(BpTree, GrownRootIsPublishedOnlyWhenComplete)
{
    // One insertion into a full leaf root that grows the root; the last
    // two allocations are the new root and its offsets (general form).
    struct Outcome {
        size_t allocations = 0;
        size_t frees = 0;
        ref_type leaf = 0;
        ref_type parent_ref = 0;
        ref_type root = 0;
        bool root_is_leaf = false;
        bool threw = false;
    };
    // Does the same insertion on a new tree each time and reports what changed. A fail_at of 0
    // lets every allocation through; otherwise it is the position, counted from the call, of the
    // allocation that fails.
    auto run = [](size_t fail_at, bool parent_fails) {
        FrozenAlloc alloc;
        FailingParent parent;
        IntTree tree(alloc);
        tree.create();
        tree.set_parent(&parent, 0);
        parent.ref = tree.get_ref();
        for (int64_t i = 0; i < 1000; ++i)
            tree.add(i);
        Outcome o;
        o.leaf = parent.ref;
        // Taken once the leaf is full, so the differences below cover the insertion alone and not
        // the building of the tree.
        size_t allocs = alloc.alloc_count;
        size_t frees = alloc.frees;
        alloc.fail_after(fail_at);
        parent.fail = parent_fails;
        try {
            tree.insert(500, -1);
        }
        catch (const std::bad_alloc&) {
            o.threw = true;
        }
        o.allocations = alloc.alloc_count - allocs;
        o.frees = alloc.frees - frees;
        o.parent_ref = parent.ref;
        o.root = tree.get_ref();
        o.root_is_leaf = tree.root_is_leaf();
        return o;
    };
    // The number of allocations is measured rather than written down. If the insertion makes N,
    // failing at N - 1 hits the new root and failing at N hits its offsets.
    Outcome dry = run(0, false);
    ASSERT_FALSE(dry.threw);
    ASSERT_FALSE(dry.root_is_leaf);
    Outcome no_root = run(dry.allocations - 1, false);
    Outcome no_offsets = run(dry.allocations, false);
    // All allocations succeed here and the last step, storing the new root in the parent slot,
    // throws.
    Outcome refused = run(0, true);
    for (const Outcome* o : {&no_root, &no_offsets, &refused}) {
        EXPECT_TRUE(o->threw);
        // The parent still names the old root, which the tree still uses.
        EXPECT_EQ(o->parent_ref, o->leaf);
        EXPECT_EQ(o->root, o->leaf);
        EXPECT_TRUE(o->root_is_leaf);
    }
    // What grow_root made before the failure is freed: the root, and with
    // a refused publication also its offsets.
    EXPECT_EQ(no_offsets.frees - no_root.frees, 1u);
    EXPECT_EQ(refused.frees - no_root.frees, 2u);
}

TEST(BpTree, ClearPublishesTheNewLeafBeforeFreeingTheOldTree)
{
    FrozenAlloc alloc;
    FailingParent parent;
    IntTree tree(alloc);
    tree.create();
    tree.set_parent(&parent, 0);
    parent.ref = tree.get_ref();
    for (int64_t i = 0; i < 1500; ++i)
        tree.add(i);
    ref_type root = parent.ref;
    size_t frees = alloc.frees;
    parent.fail = true;
    // The new leaf is made first and offered to the parent. As the parent refuses it, it is freed
    // again and the old tree still reads all its 1500 elements.
    EXPECT_THROW(tree.clear(), std::bad_alloc);
    EXPECT_EQ(tree.get_ref(), root);
    EXPECT_EQ(alloc.frees - frees, 1u); // only the new leaf
    EXPECT_EQ(tree.size(), 1500u);
    EXPECT_EQ(tree.get(1499), 1499);
    parent.fail = false;
    tree.clear();
    EXPECT_EQ(parent.ref, tree.get_ref());
    // The counter still includes the leaf freed after the refused clear. The successful one adds
    // three: the inner root and the leaves of 1000 and 500.
    EXPECT_EQ(alloc.frees - frees, 1u + 3u); // root and two leaves
}

TEST(BpTree, FindFirstAndFindAllOverAnyRange)
{
    Tree<int64_t> t;
    std::vector<int64_t> model;
    for (int64_t i = 0; i < 4321; ++i) {
        // The value 5 stands at rows 0, 97, 194 and so on, and at row 5 itself, so one search has
        // matches in every leaf.
        model.push_back(i % 97 == 0 ? 5 : i);
        t.tree.add(model.back());
    }
    // Keeps the rows in the order they are reported, so comparing with the model also checks that
    // matches come in ascending order.
    struct Collect : MatchCollector {
        std::vector<int64_t> rows;
        void add(int64_t r) override
        {
            rows.push_back(r);
        }
    };
    std::mt19937_64 rng(test::random_seed());
    for (int round = 0; round < 300; ++round) {
        size_t b = rng() % (model.size() + 1);
        // The end lies between the start and the size, both included, so empty ranges come up too.
        size_t e = b + rng() % (model.size() + 1 - b);
        // One round in three looks for a random value below 4400. The rows stop at 4320, so some
        // of these are not in the tree at all.
        int64_t v = round % 3 ? 5 : int64_t(rng() % 4400);
        size_t expect = npos;
        std::vector<int64_t> all;
        for (size_t i = b; i < e; ++i) {
            if (model[i] == v) {
                if (expect == npos)
                    expect = i;
                all.push_back(int64_t(i));
            }
        }
        ASSERT_EQ(t.tree.find_first(v, b, e), expect) << b << " " << e << " " << v;
        Collect c;
        t.tree.find_all(c, v, b, e);
        ASSERT_EQ(c.rows, all);
    }
    EXPECT_EQ(t.tree.find_first(4320), 4320u);
    // The end of a range is exclusive: the only match is at row 4320, just outside.
    EXPECT_EQ(t.tree.find_first(4320, 0, 4320), npos);
}

namespace {

// One randomized run over a tree of T against a vector.
template <class T>
void run_against_model(uint64_t seed, int steps)
{
    std::mt19937_64 rng(seed);
    Tree<T> t;
    std::vector<T> model;
    bool only_appends = true; // since the last clear
    // Mixes small, full-width, negative and middle-sized values, so leaves are widened at
    // different moments. In a nullable tree about one in five is null.
    auto value = [&]() -> T {
        int64_t v;
        switch (rng() % 4) {
            case 0: v = int64_t(rng() % 16); break;
            case 1: v = int64_t(rng()); break;
            case 2: v = -int64_t(rng() % 1000); break;
            default: v = int64_t(rng() % 70000); break;
        }
        if constexpr (std::is_same_v<T, Opt>) {
            if (rng() % 5 == 0)
                return Opt();
        }
        return T(v);
    };
    for (int step = 0; step < steps; ++step) {
        unsigned op = unsigned(rng() % 100);
        size_t n = model.size();
        // An empty model always appends. The branches after this one take a remainder by n, so n
        // must not be 0 there.
        if (op < 30 || n == 0) {
            // Runs of appends grow the tree past one level.
            size_t count = 1 + rng() % 400;
            for (size_t k = 0; k < count; ++k) {
                T v = value();
                t.tree.add(v);
                model.push_back(v);
            }
        }
        else if (op < 50) {
            size_t pos = rng() % (n + 1);
            size_t count = 1 + rng() % 50;
            T v = value();
            // Clears the flag even when pos equals the size, since an insertion by index at the
            // end can still make a node general.
            t.tree.insert(pos, v, count);
            model.insert(model.begin() + std::ptrdiff_t(pos), count, v);
            only_appends = false;
        }
        else if (op < 62) {
            size_t pos = rng() % n;
            T v = value();
            // A set, like an erase at the end, leaves the flag alone: neither can make the
            // children before the last uneven.
            t.tree.set(pos, v);
            model[pos] = v;
        }
        else if (op < 72) {
            size_t count = 1 + rng() % std::min<size_t>(n, 300);
            for (size_t k = 0; k < count; ++k) {
                t.tree.erase(model.size() - 1, true);
                model.pop_back();
            }
        }
        else if (op < 86) {
            size_t count = 1 + rng() % std::min<size_t>(n, 60);
            for (size_t k = 0; k < count && !model.empty(); ++k) {
                size_t pos = rng() % model.size();
                t.tree.erase(pos, pos + 1 == model.size());
                model.erase(model.begin() + std::ptrdiff_t(pos));
                // The model is one shorter by now, so pos equals its size exactly when the last
                // element was the one erased. Any other erase can leave a leaf short in the
                // middle.
                if (pos != model.size())
                    only_appends = false;
            }
        }
        else if (op < 98) {
            size_t count = 1 + rng() % std::min<size_t>(n, 60);
            for (size_t k = 0; k < count && !model.empty(); ++k) {
                size_t pos = rng() % model.size();
                // pos may be the last row itself; the model then assigns the element to itself and
                // drops it. Only the last row goes away in either case, so compact nodes stay
                // compact.
                t.tree.move_last_over(pos, model.size() - 1);
                model[pos] = model.back();
                model.pop_back();
            }
        }
        else {
            t.tree.clear();
            model.clear();
            only_appends = true;
        }

        auto shape = t.shape();
        ASSERT_EQ(shape.error, "") << "step " << step;
        ASSERT_EQ(shape.size, model.size()) << "step " << step;
        ASSERT_EQ(t.tree.size(), model.size()) << "step " << step;
        // Checked in one direction only: after other changes a tree may be compact or general, and
        // both are valid.
        if (only_appends) {
            ASSERT_TRUE(shape.all_compact) << "step " << step;
        }
        ASSERT_EQ(t.parent.ref, t.tree.get_ref());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(t.tree.get(i), model[i]) << "step " << step << " index " << i;
        if (!model.empty()) {
            size_t b = rng() % model.size();
            // The value is taken from a row at or after the start, so the search must succeed,
            // though perhaps at an earlier equal row than the one picked.
            T v = model[b + rng() % (model.size() - b)];
            size_t expect = size_t(std::find(model.begin() + std::ptrdiff_t(b), model.end(), v) - model.begin());
            ASSERT_EQ(t.tree.find_first(v, b), expect == model.size() ? npos : expect);
        }
    }
}

} // namespace

TEST(BpTree, RandomOperationsMatchAVector)
{
    uint64_t seed = test::random_seed();
    run_against_model<int64_t>(seed, 800);
    run_against_model<Opt>(seed + 1, 800);
}

// --- Slice writing ---

namespace {

// The written tree of a slice must hold the model's values, be a valid
// tree, have one leaf per source leaf the slice touches, cut to the slice,
// and be compact wherever the leaf sizes allow.
template <class T>
void check_written_slice(const BpTree<T>& tree, const std::vector<T>& model, size_t offset, size_t size)
{
    size_t overhead = std::is_same_v<T, Opt> ? 1 : 0;
    // The written bytes are read back through an allocator over the image itself, so a ref that
    // still named a node of the source tree would not resolve to the right data.
    auto [bytes, ref] = write_slice_of(tree, offset, size);
    test::ImageAlloc image(bytes);
    auto shape = check_bptree(ref, image, overhead);
    ASSERT_EQ(shape.error, "") << offset << " " << size;
    ASSERT_EQ(shape.size, size);
    BpTree<T> copy(image);
    copy.init_from_mem(image, MemRef(image.translate(ref), ref));
    ASSERT_EQ(copy.size(), size);
    for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(copy.get(i), model[offset + i]) << offset << " " << size << " " << i;

    std::vector<size_t> expected;
    // Steps from leaf to leaf of the source, with i at the first row of each. The part kept is the
    // overlap of the leaf's rows with the slice: rows 999 and 1000 of full leaves give sizes 1 and
    // 1.
    for (size_t i = 0; i < tree.size();) {
        auto [leaf, ndx] = tree.get_leaf(i);
        size_t leaf_size = Array::get_size_from_header(leaf.get_addr()) - overhead;
        size_t b = std::max(i, offset), e = std::min(i + leaf_size, offset + size);
        if (b < e)
            expected.push_back(e - b);
        i += leaf_size;
    }
    // An empty slice is written as one empty leaf, not as nothing. This also keeps end() - 1 below
    // valid.
    if (expected.empty())
        expected.push_back(0);
    ASSERT_EQ(test::leaf_sizes(ref, image, overhead), expected) << offset << " " << size;
    // The last leaf is left out because it may be short in a compact tree. A slice within one leaf
    // passes trivially.
    bool all_full = std::all_of(expected.begin(), expected.end() - 1, [](size_t n) { return n == 1000; });
    ASSERT_EQ(shape.all_compact, all_full) << offset << " " << size;
}

} // namespace

TEST(BpTreeWrite, SlicesOfTheWrittenShapes)
{
    Tree<int64_t> t;
    std::vector<int64_t> model = iota(3000);
    for (int64_t v : model)
        t.tree.add(v);
    auto root_of = [&](size_t offset, size_t size) {
        auto [bytes, ref] = write_slice_of(t.tree, offset, size);
        test::ImageAlloc image(bytes);
        return elements(image, ref);
    };
    // Inside one leaf, or empty: a single leaf.
    EXPECT_EQ(root_of(1200, 3), (std::vector<int64_t>{1200, 1201, 1202}));
    EXPECT_EQ(root_of(1200, 0), (std::vector<int64_t>{}));
    // 1000 and 1: compact.
    std::vector<int64_t> root = root_of(1000, 1001);
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0], 2001);
    EXPECT_EQ(root[3], 2003);
    check_written_slice(t.tree, model, 1000, 1001);
    check_written_slice(t.tree, model, 0, 3000);
    check_written_slice(t.tree, model, 999, 2);

    // A first leaf full, then partial ones: the offsets hold the running
    // totals, one per child but the last.
    t.tree.insert(1500, -1);
    model.insert(model.begin() + 1500, -1);
    {
        auto [bytes, ref] = write_slice_of(t.tree, 0, 3001);
        test::ImageAlloc image(bytes);
        EXPECT_EQ(offsets_of(image, ref), (std::vector<int64_t>{1000, 1501, 2001}));
    }
    check_written_slice(t.tree, model, 0, 3001);
    // Starting at row 1 cuts the first leaf to 999, so even the first child is not full.
    check_written_slice(t.tree, model, 1, 3000);

    // Appends to three levels: compact everywhere in the written tree.
    Tree<int64_t> big;
    // The root gets two children, of 1000 * 1000 and of 1001 elements, and the second is itself an
    // inner node over leaves of 1000 and 1.
    for (int64_t i = 0; i < 1000 * 1000 + 1001; ++i)
        big.tree.add(i);
    auto [bytes, ref] = write_slice_of(big.tree, 0, big.tree.size());
    test::ImageAlloc image(bytes);
    auto shape = check_bptree(ref, image);
    EXPECT_EQ(shape.error, "");
    EXPECT_TRUE(shape.all_compact);
    EXPECT_EQ(shape.depth, 3u);
    EXPECT_EQ(elements(image, ref)[0], 2 * 1000 * 1000 + 1);
    IntTree copy(image);
    copy.init_from_mem(image, MemRef(image.translate(ref), ref));
    EXPECT_EQ(copy.get(1000 * 1000 + 1000), 1000 * 1000 + 1000);
}

TEST(BpTreeWrite, SliceBeyondTheEndIsFatal)
{
    Tree<int64_t> leaf_root;
    for (int64_t i = 0; i < 10; ++i)
        leaf_root.tree.add(i);
    Tree<Opt> inner_root;
    for (int64_t i = 0; i < 1500; ++i)
        inner_root.tree.add(Opt(i));
    std::ostringstream os;
    _impl::OutputStream out(os);
    // The condition subtracts instead of adding. For offset 8 and size 3 of 10 rows it compares 3
    // with 2; with a size near npos a sum would wrap to a small number and pass. An offset past
    // the end fails even for a size of 0.
    const char* text = "Assertion failed: slice_offset <= table_size && slice_size <= table_size - slice_offset";
    EXPECT_DEATH(leaf_root.tree.write(8, 3, 10, out), text);
    EXPECT_DEATH(leaf_root.tree.write(11, 0, 10, out), text);
    EXPECT_DEATH(inner_root.tree.write(1400, 101, 1500, out), text);
    // A size that wraps around past the end is caught too.
    EXPECT_DEATH(inner_root.tree.write(5, npos - 2, 1500, out), text);
    EXPECT_DEATH(leaf_root.tree.write(5, npos - 2, 10, out), text);
}

TEST(BpTreeWrite, WritingLeavesTheSourceUnchanged)
{
    FrozenAlloc alloc;
    RefHolder parent;
    IntTree tree(alloc);
    tree.create();
    tree.set_parent(&parent, 0);
    parent.ref = tree.get_ref();
    std::vector<int64_t> model;
    for (int64_t i = 0; i < 4500; ++i) {
        tree.add(i * 3);
        model.push_back(i * 3);
    }
    tree.insert(17, 5);
    model.insert(model.begin() + 17, 5);
    alloc.freeze(); // a write into the source now crashes
    tree.init_from_parent();
    // Counted after the freeze, so the check below shows that writing slices takes no node from
    // the source's allocator.
    size_t allocs = alloc.alloc_count;
    check_written_slice(tree, model, 500, 3000);
    check_written_slice(tree, model, 0, 4501);
    EXPECT_EQ(alloc.alloc_count, allocs);
    EXPECT_EQ(parent.ref, tree.get_ref());
}

TEST(BpTreeWrite, RefsLeavesAreWrittenWithTheirSubtrees)
{
    Allocator& alloc = Allocator::get_default();
    Tree<int64_t> t(alloc, Array::type_HasRefs);
    for (int64_t i = 0; i < 1500; ++i) {
        Array child(alloc);
        child.create(Array::type_Normal);
        child.add(i);
        // The leaf owns the child from here on: the ref is stored as a value, and destroying a
        // tree with refs leaves frees the children too.
        t.tree.add(int64_t(child.get_ref()));
    }
    // The first slice crosses the border between the leaves at row 1000, the second lies inside
    // the second leaf, and the third is the whole tree.
    for (auto [offset, size] : {std::pair<size_t, size_t>{900, 400}, {1200, 100}, {0, 1500}}) {
        auto [bytes, ref] = write_slice_of(t.tree, offset, size);
        test::ImageAlloc image(bytes);
        IntTree copy(image);
        copy.init_from_mem(image, MemRef(image.translate(ref), ref));
        ASSERT_EQ(copy.size(), size);
        for (size_t i = 0; i < size; ++i) {
            // The values of the written leaf are refs into the image, not the source refs, so they
            // must be resolved there. The child's single element then tells which source row it
            // came from.
            const char* child = image.translate(ref_type(copy.get(i)));
            ASSERT_EQ(Array::get(child, 0), int64_t(offset + i));
        }
    }
    Tree<int64_t> small(alloc, Array::type_HasRefs);
    Array child(alloc);
    child.create(Array::type_Normal);
    child.add(77);
    small.tree.add(int64_t(child.get_ref()));
    // Odd, so it is a number and not a ref even in a refs leaf. It must be written unchanged while
    // the ref next to it is replaced by the child's place in the image.
    small.tree.add(1); // a tagged value
    auto [bytes, ref] = write_slice_of(small.tree, 0, 2);
    test::ImageAlloc image(bytes);
    std::vector<int64_t> written = elements(image, ref);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], 1);
    EXPECT_EQ(Array::get(image.translate(ref_type(written[0])), 0), 77);
}

namespace {

template <class T>
void run_write_against_model(uint64_t seed, int trees)
{
    std::mt19937_64 rng(seed);
    Allocator& alloc = Allocator::get_default();
    for (int trial = 0; trial < trees; ++trial) {
        Tree<T> t;
        std::vector<T> model;
        auto value = [&](size_t i) -> T {
            if constexpr (std::is_same_v<T, Opt>) {
                if (rng() % 4 == 0)
                    return Opt();
            }
            return T(int64_t(i * 7 + rng() % 3) - 100);
        };
        size_t n = rng() % 6000;
        switch (rng() % 3) {
            case 0: // appends only
                for (size_t i = 0; i < n; ++i) {
                    model.push_back(value(i));
                    t.tree.add(model.back());
                }
                break;
            case 1: { // tall, from the builder, then values
                typename Column<T>::CreateHandler handler(T(int64_t(0)), alloc, Array::type_Normal);
                // Asks for n + 1 rows, so there is at least one. build() lowers rest by the rows
                // it placed, and a low tree may not take them all, so the model's size is n + 1 -
                // rest.
                size_t rest = n + 1;
                size_t height = 2 + rng() % 3;
                ref_type root = ColumnBase::build(rest, height, alloc, handler);
                // The fixture's empty leaf must be freed before another root is attached, or it
                // would leak. The fixture's destructor then frees the built tree.
                t.tree.destroy();
                t.tree.attach_root_from_ref(alloc, root);
                model.assign(n + 1 - rest, T(int64_t(0)));
                // Leaves gaps of up to four rows at the builder's zero, so set values and built
                // ones stand side by side.
                for (size_t i = 0; i < model.size(); i += 1 + rng() % 5) {
                    model[i] = value(i);
                    t.tree.set(i, model[i]);
                }
                break;
            }
            default: // inserts anywhere: general nodes and partial leaves
                for (size_t i = 0; i < n; ++i) {
                    size_t pos = rng() % (model.size() + 1);
                    model.insert(model.begin() + std::ptrdiff_t(pos), value(i));
                    // Reads the value back from the model, since a second call of value(i) would
                    // draw again and could give another one.
                    t.tree.insert(pos, model[pos]);
                }
        }
        ASSERT_EQ(t.shape().error, "");
        for (int k = 0; k < 6; ++k) {
            size_t size = model.size();
            size_t offset = rng() % (size + 1);
            // The slice never passes the end, as that would be fatal in write(). The first round
            // runs up to the end and the second takes the whole tree.
            size_t slice = k == 0 ? size - offset : rng() % (size - offset + 1);
            if (k == 1)
                offset = 0, slice = size;
            check_written_slice(t.tree, model, offset, slice);
            // A failed ASSERT leaves only the function it is in, so the failure has to be looked
            // for here to stop the run.
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

} // namespace

TEST(BpTreeWrite, RandomSlicesReadBackAsTheModel)
{
    uint64_t seed = test::random_seed();
    run_write_against_model<int64_t>(seed, 40);
    run_write_against_model<Opt>(seed + 1, 40);
}

namespace {

// A tree of n values, value(i) at i, named by parent: the file's tree once
// its allocator is frozen.
template <class Value>
void fill_tree(IntTree& tree, RefHolder& parent, int64_t n, Value value)
{
    // The allocator must not be frozen yet. The caller freezes it afterwards and calls
    // init_from_parent(), so that the tree reads the nodes as a file's.
    tree.create();
    tree.set_parent(&parent, 0);
    parent.ref = tree.get_ref();
    for (int64_t i = 0; i < n; ++i)
        tree.add(value(i));
}

} // namespace

// Damage in a file's tree, made here in the nodes' memory: each read of a
// value meets it, reads zero or null and marks the transaction; what may
// throw (a change, a search) refuses;
// nothing loops for ever or reads past a node.
TEST(BpTreeDamage, ReadsOfADamagedTreeEndMarkedAndChangesAreRefused)
{
    struct Case {
        const char* what;
        // A plain function pointer, so the damage cannot capture anything and finds its node from
        // the root's ref.
        void (*damage)(FrozenAlloc&, ref_type root);
        size_t damaged_ndx; // an element whose read meets the damage
    } cases[] = {
        {"a child ref naming the root: a cycle",
         [](FrozenAlloc& alloc, ref_type root) {
             // Slot 1 is the first child. Row 500 leads to it, and so back to the root with the
             // same row, which would go round without end if the descent had no limit.
             Array node(alloc);
             node.init_from_ref(root);
             node.set(1, int64_t(root));
         },
         500},
        {"a leaf shorter than its inner node counts",
         [](FrozenAlloc& alloc, ref_type root) {
             // Slot 2 is the second leaf, rows 1000 to 1999. Row 1500 is element 500 of it, far
             // past the 10 elements its header now gives.
             ref_type leaf = ref_type(Array::get(alloc.translate(root), 2));
             Array::set_header_size(10, alloc.translate(leaf));
         },
         1500},
        {"a leaf of no elements that its inner node counts",
         [](FrozenAlloc& alloc, ref_type root) {
             ref_type leaf = ref_type(Array::get(alloc.translate(root), 2));
             Array::set_header_size(0, alloc.translate(leaf));
         },
         1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrozenAlloc alloc;
        RefHolder parent;
        IntTree tree(alloc);
        // Values start at 1, so a 0 read below can only come from the damage.
        fill_tree(tree, parent, 3000, [](int64_t i) { return i + 1; });
        // Has to come before the freeze, as the nodes cannot be written afterwards.
        c.damage(alloc, parent.ref);
        alloc.freeze();
        tree.init_from_parent();

        // Row 2500 is in the third leaf, whose path is intact: damage elsewhere in the tree must
        // not mark a read that does not meet it.
        EXPECT_EQ(tree.get(2500), 2501);
        EXPECT_FALSE(alloc.met_damage());
        EXPECT_EQ(tree.get(c.damaged_ndx), 0);
        EXPECT_TRUE(alloc.met_damage());
        // The mark stays until it is cleared, so without this the next check would pass on the
        // mark left by the read.
        alloc.forget_damage();
        // A search, which walks the leaves, refuses at the first node that
        // holds other than its parent counts.
        EXPECT_THROW(tree.find_first(int64_t(c.damaged_ndx + 1)), InvalidDatabase);
        EXPECT_TRUE(alloc.met_damage());
        alloc.forget_damage();
        EXPECT_THROW(tree.set(c.damaged_ndx, 7), InvalidDatabase);
        alloc.forget_damage();
        EXPECT_THROW(tree.erase(c.damaged_ndx, false), InvalidDatabase);
    }
}

// A leaf of zero-width elements keeps any count its header gives in the
// same eight bytes: a change of such a leaf, fuller than any leaf is
// written, is refused before that count sizes the leaf's copy.
TEST(BpTreeDamage, ChangesOfALeafFullerThanAnyWrittenAreRefused)
{
    struct Case {
        const char* what;
        void (*change)(IntTree&);
    } cases[] = {
        {"a set", [](IntTree& tree) { tree.set(1500, int64_t(1) << 40); }},
        {"an insert", [](IntTree& tree) { tree.insert(1500, 7); }},
        {"an erase", [](IntTree& tree) { tree.erase(1500, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrozenAlloc alloc;
        RefHolder parent;
        IntTree tree(alloc);
        // Zeros need no bits, so the leaf has no element bytes at all and its header can give any
        // count without reaching past the node.
        fill_tree(tree, parent, 3000, [](int64_t) { return int64_t(0); });
        ref_type leaf = ref_type(Array::get(alloc.translate(parent.ref), 2));
        ASSERT_EQ(Array::get_width_from_header(alloc.translate(leaf)), 0u);
        Array::set_header_size(5146132, alloc.translate(leaf));
        alloc.freeze();
        tree.init_from_parent();

        EXPECT_THROW(c.change(tree), InvalidDatabase);
        EXPECT_TRUE(alloc.met_damage());
        // The size comes from the root's total, so the refused change must not have altered that
        // count.
        EXPECT_EQ(tree.size(), 3000u);
    }
}
