/*
 * Walks the raw nodes of a string index and tests them against the images its column gives for the
 * rows. check_index() at the end starts an IndexChecker at the root; check_node() goes down
 * through inner nodes to leaves, whose slots lead to a single row, a row list or a sub-index four
 * further into the image. The keys passed on the way travel along as a stack, and file_row() holds
 * every row it files against them. Broken rules don't stop the walk as a whole: the first one is
 * kept as the error, and finish() must come last to find rows never reached.
 */
#ifndef TESSEL_TEST_SUPPORT_INDEX_CHECK_HPP
#define TESSEL_TEST_SUPPORT_INDEX_CHECK_HPP

#include <string>
#include <utility>
#include <vector>

#include <tessel/column.hpp>
#include <tessel/index_string.hpp>

#include "support/bptree_check.hpp"

namespace tessel::test {

// What a walk over a string index's raw nodes found, and the first broken
// invariant of its format (empty when none).
struct IndexShape {
    // Stops growing at the first error, since file_row() then returns at once.
    size_t rows = 0;
    size_t inner_nodes = 0;
    // Leaves of the index itself at all its levels, not the leaves of row lists.
    size_t leaves = 0;
    // The top index is not counted, so 0 means that no leaf slot led to a further index.
    size_t sub_indexes = 0;
    size_t row_lists = 0;
    size_t inner_row_lists = 0; // row lists grown past one leaf
    size_t deepest_offset = 0;  // of any index level
    std::string error;
};

namespace detail {

class IndexChecker {
public:
    // num_rows sets the range of valid rows; shape must outlive the checker, which writes its
    // findings straight into it.
    IndexChecker(const Allocator& alloc, const ColumnBase& column, size_t num_rows, IndexShape& shape)
        : m_alloc(alloc)
        , m_column(column)
        , m_seen(num_rows, false)
        , m_shape(shape)
    {
    }

    // One index (the root or a sub-index) at an offset; keys_above holds
    // the (offset, key) under which it hangs.
    void check_index(ref_type root, size_t offset, std::vector<std::pair<size_t, int32_t>>& keys_above,
                     const std::string& path)
    {
        // Noted before the limit is tested, so an index that is too deep still shows its offset.
        if (offset > m_shape.deepest_offset)
            m_shape.deepest_offset = offset;
        if (offset > StringIndex::s_max_offset)
            fail(path, "sub-index at offset " + std::to_string(offset));
        // Gathers the keys of all leaves of this one index from left to right. The order inside a
        // node is checked in check_node(); this list also catches a key that is repeated or falls
        // back between two neighbouring leaves.
        std::vector<int32_t> leaf_keys;
        check_node(root, offset, keys_above, path, leaf_keys, true);
        for (size_t i = 1; i < leaf_keys.size(); ++i) {
            if (leaf_keys[i - 1] >= leaf_keys[i])
                fail(path, "leaf keys of one level not ascending at " + std::to_string(i));
        }
    }

    // Call after the walk. If the walk already failed, rows may be unmarked for that reason alone,
    // but fail() keeps the earlier error.
    void finish()
    {
        for (size_t r = 0; r < m_seen.size(); ++r) {
            if (!m_seen[r]) {
                fail("", "row " + std::to_string(r) + " is not filed");
                break;
            }
        }
    }

private:
    const Allocator& m_alloc;
    const ColumnBase& m_column;
    // One flag per row of the column, set when the row is filed: a second filing finds it set, and
    // finish() looks for those still clear.
    std::vector<bool> m_seen;
    IndexShape& m_shape;

    // Keeps only the first message, as later ones may just follow from it. In a path, ".1" is
    // child 1 of an inner node and "[3]" slot 3 of a leaf, so "root.1[3]" is slot 3 in the root's
    // second child.
    void fail(const std::string& path, const std::string& what)
    {
        if (m_shape.error.empty())
            m_shape.error = (path.empty() ? "" : "node " + path + ": ") + what;
    }

    std::string image(size_t row)
    {
        StringIndex::StringConversionBuffer buffer;
        StringData d = m_column.get_index_data(row, buffer);
        return d.is_null() ? std::string("\xff<null>") : std::string(d);
    }
    bool is_null_image(size_t row)
    {
        StringIndex::StringConversionBuffer buffer;
        return m_column.get_index_data(row, buffer).is_null();
    }
    StringData image_data(size_t row, StringIndex::StringConversionBuffer& buffer)
    {
        return m_column.get_index_data(row, buffer);
    }

    void file_row(size_t row, const std::vector<std::pair<size_t, int32_t>>& keys, const std::string& path)
    {
        if (!m_shape.error.empty())
            return;
        // Must precede the flag lookup and the fetching of the image, which both need a row of the
        // column.
        if (row >= m_seen.size()) {
            fail(path, "row " + std::to_string(row) + " beyond the column");
            return;
        }
        if (m_seen[row])
            fail(path, "row " + std::to_string(row) + " filed twice");
        m_seen[row] = true;
        ++m_shape.rows;
        StringIndex::StringConversionBuffer buffer;
        StringData value = image_data(row, buffer);
        // Tests the keys of all levels, not just the last: a row in a sub-index at offset 4 must
        // match its key at 0 and its key at 4.
        for (auto [offset, key] : keys) {
            if (StringIndex::create_key(value, offset) != key)
                fail(path, "row " + std::to_string(row) + " under key " + std::to_string(key) + " at offset " +
                               std::to_string(offset));
        }
    }

    void check_node(ref_type ref, size_t offset, std::vector<std::pair<size_t, int32_t>>& keys_above,
                    const std::string& path, std::vector<int32_t>& leaf_keys, bool is_root)
    {
        const char* header = m_alloc.translate(ref);
        if (!Array::get_context_flag_from_header(header) || !Array::get_hasrefs_from_header(header)) {
            fail(path, "index node without the context or has-refs flag");
            return;
        }
        // Slot 0 refers to the keys array and slot i + 1 belongs to key i, so a node with 3 keys
        // has 4 slots.
        size_t n = Array::get_size_from_header(header);
        if (n == 0) {
            fail(path, "index node without keys array");
            return;
        }
        ref_type keys_ref = ref_type(Array::get(header, 0));
        const char* keys = m_alloc.translate(keys_ref);
        if ((uint8_t(keys[4]) & 0xE0) != 0)
            fail(path, "keys array with flags");
        if (Array::get_width_from_header(keys) != 32)
            fail(path, "keys array of width " + std::to_string(Array::get_width_from_header(keys)));
        size_t num_keys = Array::get_size_from_header(keys);
        if (num_keys + 1 != n) {
            fail(path, std::to_string(num_keys) + " keys for " + std::to_string(n - 1) + " slots");
            return;
        }
        if (num_keys > TESSEL_MAX_BPNODE_SIZE)
            fail(path, std::to_string(num_keys) + " keys");
        // Only the root of the top index may be empty, as for a column without rows; a sub-index
        // or a child node must hold a key.
        if (num_keys == 0 && !(is_root && offset == 0))
            fail(path, "empty index node");
        std::vector<int32_t> k(num_keys);
        for (size_t i = 0; i < num_keys; ++i) {
            // Keys compare as signed numbers, so -5 comes before 3.
            k[i] = int32_t(Array::get(keys, i));
            if (i > 0 && k[i - 1] >= k[i])
                fail(path, "keys not strictly ascending at " + std::to_string(i));
        }
        bool inner = Array::get_is_inner_bptree_node_from_header(header);
        if (inner) {
            ++m_shape.inner_nodes;
            if (num_keys == 0)
                fail(path, "inner node without children");
            // -1 until the first child is seen; after that each child must be inner or leaf as its
            // left neighbour is.
            int kind = -1;
            for (size_t i = 0; i < num_keys; ++i) {
                ref_type child = ref_type(Array::get(header, i + 1));
                if (child == 0 || (child & 1) != 0) {
                    fail(path, "inner slot " + std::to_string(i) + " is no ref");
                    return;
                }
                const char* ch = m_alloc.translate(child);
                int child_kind = Array::get_is_inner_bptree_node_from_header(ch) ? 1 : 0;
                if (kind != -1 && kind != child_kind)
                    fail(path, "children on different levels");
                kind = child_kind;
                const char* child_keys = m_alloc.translate(ref_type(Array::get(ch, 0)));
                size_t ck = Array::get_size_from_header(child_keys);
                // With child keys 3, 7 and 9 the parent's key must be 9.
                if (ck == 0 || int32_t(Array::get(child_keys, ck - 1)) != k[i])
                    fail(path, "key " + std::to_string(i) + " is not the child's largest");
                // The offset stays the same and no key is pushed, because inner nodes only divide
                // one level; leaf keys alone say where a row is filed.
                check_node(child, offset, keys_above, path + "." + std::to_string(i), leaf_keys, false);
            }
            return;
        }
        ++m_shape.leaves;
        for (size_t i = 0; i < num_keys; ++i) {
            leaf_keys.push_back(k[i]);
            // Stays on the stack while the slot is followed, so that rows below it, however deep,
            // are checked against this key too. The pop at the end of the loop must match it, or
            // the next slot's rows would be held against a foreign key.
            keys_above.emplace_back(offset, k[i]);
            int64_t slot = Array::get(header, i + 1);
            if ((slot & 1) != 0) {
                // An odd slot holds the row itself: 11 is row 5. The shift is done unsigned so
                // that the top bit is not copied down.
                file_row(size_t(uint64_t(slot) >> 1), keys_above, path);
            }
            else if (slot == 0) {
                fail(path, "slot " + std::to_string(i) + " is 0");
            }
            else {
                std::string slot_path = path + "[" + std::to_string(i) + "]";
                const char* sub = m_alloc.translate(ref_type(slot));
                // The context flag is all that tells a sub-index from a row list here, which is
                // why check_no_context_flag() insists that row lists lack it.
                if (Array::get_context_flag_from_header(sub)) {
                    ++m_shape.sub_indexes;
                    check_index(ref_type(slot), offset + 4, keys_above, slot_path);
                }
                else {
                    check_row_list(ref_type(slot), offset, keys_above, slot_path);
                }
            }
            keys_above.pop_back();
        }
    }

    void check_no_context_flag(ref_type ref, const std::string& path)
    {
        const char* header = m_alloc.translate(ref);
        if (Array::get_context_flag_from_header(header))
            fail(path, "row-list node with the context flag");
        if (!Array::get_is_inner_bptree_node_from_header(header))
            return;
        size_t n = Array::get_size_from_header(header);
        int64_t first = Array::get(header, 0);
        // An odd first slot is a plain value, an even one a ref to a further node that must lack
        // the flag as well.
        if ((first & 1) == 0)
            check_no_context_flag(ref_type(first), path);
        // Leaves out the last slot, which is no child: of 5 slots, 1 to 3 are followed.
        for (size_t i = 1; i + 1 < n; ++i)
            check_no_context_flag(ref_type(Array::get(header, i)), path);
    }

    void check_row_list(ref_type ref, size_t offset, const std::vector<std::pair<size_t, int32_t>>& keys,
                        const std::string& path)
    {
        ++m_shape.row_lists;
        check_no_context_flag(ref, path);
        BpTreeShape tree = check_bptree(ref, m_alloc);
        // The list is read through a column accessor below, which needs a sound tree.
        if (!tree.error.empty()) {
            fail(path, "row list: " + tree.error);
            return;
        }
        if (tree.inner_nodes != 0)
            ++m_shape.inner_row_lists;
        IntegerColumn list(const_cast<Allocator&>(m_alloc), ref);
        size_t n = list.size();
        if (n == 0)
            fail(path, "empty row list");
        // Different images may share a list only where a further sub-index would pass the maximum
        // offset. With a maximum of 200, a list at 196 must hold a single image, while one at 200
        // may mix them.
        bool mixed_allowed = offset + 4 > StringIndex::s_max_offset;
        for (size_t i = 0; i < n; ++i) {
            size_t row = size_t(list.get(i));
            file_row(row, keys, path);
            // file_row() reports a row out of range but can't end this loop, so both rows are
            // tested again before their images are fetched.
            if (i == 0 || row >= m_seen.size())
                continue;
            size_t prev = size_t(list.get(i - 1));
            if (prev >= m_seen.size())
                continue;
            StringIndex::StringConversionBuffer b1, b2;
            StringData a = image_data(prev, b1);
            StringData b = image_data(row, b2);
            // Comparing neighbours is enough for the whole list. Equal images need rising rows, so
            // 4, 7 passes while 7, 4 and 4, 4 fail.
            if (a == b) {
                if (prev >= row)
                    fail(path, "equal images out of row order at " + std::to_string(i));
            }
            else {
                if (!mixed_allowed)
                    fail(path, "row list above the deepest level holds different images");
                if (!StringIndex::image_less(a, b))
                    fail(path, "row list out of image order at " + std::to_string(i));
            }
        }
    }
};

} // namespace detail

// Checks the whole index of a column against the column's own images: the
// node format (context flag on every index node and no row-list node,
// keys arrays of 32 bits ascending, an inner node's keys the largest of its
// children), every row filed exactly once under the keys of its image,
// row lists ordered by image and row and holding one image above offset
// 200, and no sub-index beyond it.
inline IndexShape check_index(const StringIndex& index, const ColumnBase& column)
{
    IndexShape shape;
    detail::IndexChecker checker(index.get_alloc(), column, column.size(), shape);
    // Empty at the top level, and empty again after the walk, as each push has its pop.
    std::vector<std::pair<size_t, int32_t>> keys;
    checker.check_index(index.get_ref(), 0, keys, "root");
    checker.finish();
    return shape;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_INDEX_CHECK_HPP
