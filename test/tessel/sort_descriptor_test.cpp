// View descriptors and their chain: path resolution with its refusals,
// merging, kinds and limits, descriptions, and the hand-over of a chain.
#include <tessel/sort_descriptor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>

namespace tessel {
namespace {

// "person" {age, name, owner -> person, pets: list of dog}, "dog" {name,
// owner -> person}, "toy" {dog -> dog, label}.
struct Chains : ::testing::Test {
    Group group;
    TableRef person = group.add_table("person");
    TableRef dog = group.add_table("dog");
    TableRef toy = group.add_table("toy");

    void SetUp() override
    {
        person->add_column(type_Int, "age");
        person->add_column(type_String, "name");
        person->add_column_link(type_Link, "owner", *person);
        person->add_column_link(type_LinkList, "pets", *dog);
        dog->add_column(type_String, "name");
        dog->add_column_link(type_Link, "owner", *person);
        toy->add_column_link(type_Link, "dog", *dog);
        toy->add_column(type_Int, "label");
    }

    std::string describe(const ViewDescriptorChain& chain)
    {
        return chain.get_description(*person);
    }
};

template <class F>
LogicError::ErrorKind kind_of(F&& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

TEST_F(Chains, PathsFollowSingleLinksAndEndAnywhere)
{
    ColumnsDescriptor through(*person, {{2, 2, 1}, {3}, {0}});
    ASSERT_TRUE(through.is_valid());
    ASSERT_EQ(through.get_num_paths(), 3u);
    EXPECT_EQ(through.get_column_paths()[0].size(), 3u);
    EXPECT_EQ(through.get_column_paths()[0][2], &person->get_column_base(1));
    EXPECT_EQ(through.get_description(*person), "DISTINCT(owner.owner.name, pets, age)");

    // A link list or a plain column can only end a path; an index the table
    // does not have is refused before anything is read.
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*person, {{3, 0}}); }), LogicError::data_type_mismatch);
    EXPECT_EQ(kind_of([&] { SortDescriptor(*person, {{0, 1}}); }), LogicError::data_type_mismatch);
    // Mixed values have no order: refused when the descriptor is made, not
    // when a sort compares two of them.
    size_t mixed = dog->add_column(type_Mixed, "any");
    EXPECT_EQ(kind_of([&] { SortDescriptor(*dog, {{mixed}}); }), LogicError::data_type_mismatch);
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*toy, {{0, mixed}}); }), LogicError::data_type_mismatch);
    EXPECT_EQ(kind_of([&] { SortDescriptor(*person, {{2, 9}}); }), LogicError::column_index_out_of_range);
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*person, {{0}, {99}}); }), LogicError::column_index_out_of_range);

    // No paths, or a degenerate subtable: an invalid descriptor that a chain
    // ignores.
    EXPECT_FALSE(ColumnsDescriptor(*person, {}).is_valid());
    TableRef owner = Table::create();
    DescriptorRef subdesc;
    owner->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    owner->add_empty_row();
    TableRef sub = owner->get_subtable(0, 0);
    ASSERT_TRUE(sub->is_degenerate());
    SortDescriptor on_degenerate(*sub, {{0}}, {false});
    EXPECT_FALSE(on_degenerate.is_valid());
    ViewDescriptorChain chain;
    chain.append_sort(on_degenerate);
    chain.append_distinct(ColumnsDescriptor(*person, {}));
    EXPECT_TRUE(chain.is_empty());

    group.remove_table(2);
    EXPECT_FALSE(toy->is_attached());
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*toy, {{0}}); }), LogicError::detached_accessor);
    EXPECT_EQ(kind_of([&] { IncludeDescriptor(*toy, {}); }), LogicError::detached_accessor);
}

TEST_F(Chains, SortsMergeWithTheLaterOneFirstAndNothingElseMerges)
{
    SortDescriptor unflagged(*person, {{0}, {1}});
    EXPECT_EQ(unflagged.get_description(*person), "SORT(age ASC, name ASC)");

    ViewDescriptorChain chain;
    chain.append_sort(SortDescriptor(*person, {{0}}, {true}));
    chain.append_sort(SortDescriptor(*person, {{1}}, {false}));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(describe(chain), "SORT(name DESC, age ASC)");

    chain.append_distinct(ColumnsDescriptor(*person, {{1}}));
    chain.append_sort(SortDescriptor(*person, {{2, 0}}, {false}));
    chain.append_limit(LimitDescriptor(10));
    chain.append_limit(LimitDescriptor(3));
    chain.append_limit(LimitDescriptor(7));
    ASSERT_EQ(chain.size(), 6u);
    EXPECT_EQ(describe(chain),
              "SORT(name DESC, age ASC) DISTINCT(name) SORT(owner.age DESC) LIMIT(10) LIMIT(3) LIMIT(7)");
    EXPECT_EQ(chain.get_kind_at(0), kind_Sort);
    EXPECT_EQ(chain.get_kind_at(1), kind_Distinct);
    EXPECT_TRUE(chain.is_limit_at(4));
    EXPECT_FALSE(chain.is_limit_at(2));
    EXPECT_EQ(chain.get_min_limit(), util::Optional<size_t>(3));
    EXPECT_THROW(chain[6], std::out_of_range);
    EXPECT_EQ(chain[3]->get_kind(), kind_Limit);

    // A copy is deep and independent.
    ViewDescriptorChain copy = chain;
    chain.append_limit(LimitDescriptor(0));
    EXPECT_EQ(copy.size(), 6u);
    EXPECT_EQ(chain.get_min_limit(), util::Optional<size_t>(0));
    EXPECT_NE(copy[0], chain[0]);
    copy = copy;
    EXPECT_EQ(copy.size(), 6u);
}

TEST_F(Chains, KindsAndDescriptions)
{
    ViewDescriptorChain chain;
    EXPECT_EQ(describe(chain), "");
    EXPECT_FALSE(chain.get_min_limit());
    EXPECT_FALSE(chain.will_apply_sort() || chain.will_apply_distinct() || chain.will_apply_limit() ||
                 chain.will_apply_include());

    chain.append_sort(SortDescriptor(*person, {{0}, {2, 1}}, {true, false}));
    chain.append_distinct(ColumnsDescriptor(*person, {{1}}));
    chain.append_limit(LimitDescriptor(10));
    EXPECT_EQ(describe(chain), "SORT(age ASC, owner.name DESC) DISTINCT(name) LIMIT(10)");
    EXPECT_TRUE(chain.will_apply_sort() && chain.will_apply_distinct() && chain.will_apply_limit());
    EXPECT_FALSE(chain.will_apply_include());

    chain.append_include(IncludeDescriptor(*person, {{{1, dog}}, {{3, TableRef()}, {0, toy}}}));
    EXPECT_TRUE(chain.will_apply_include());
    EXPECT_EQ(describe(chain), "SORT(age ASC, owner.name DESC) DISTINCT(name) LIMIT(10) "
                               "INCLUDE(@links.dog.owner, pets.@links.toy.dog)");
}

TEST_F(Chains, IncludePathsEndInABacklinkAndConnect)
{
    struct Case {
        std::vector<std::vector<IncludePathStep>> paths;
        std::string message;
    };
    const Case cases[] = {
        {{{{1, dog}}, {{0, dog}}},
         "Invalid INCLUDE path at [1, 0]: a backlink was denoted but this column ('name') is not a link."},
        {{{{3, TableRef()}, {1, dog}}},
         "Invalid INCLUDE path at [0, 1]: this link does not connect to the previous table ('dog')."},
        {{{{1, TableRef()}}},
         "Invalid INCLUDE path at [0, 0]: all columns in the path must be a link/list/backlink type but this "
         "column ('name') is a different type."},
        {{{{1, dog}, {1, TableRef()}}},
         "Invalid INCLUDE path at [0, 1]: the last part of an included path must be a backlink column."},
        {{{{3, TableRef()}}},
         "Invalid INCLUDE path at [0, 0]: the last part of an included path must be a backlink column."},
    };
    for (const Case& c : cases) {
        try {
            IncludeDescriptor include(*person, c.paths);
            ADD_FAILURE() << c.message;
        }
        catch (const InvalidPathError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A backlink column is not a forward step; an index past the columns is
    // refused, not read.
    size_t backlinks = person->get_spec().get_column_count() - 1;
    EXPECT_THROW(IncludeDescriptor(*person, {{{backlinks, TableRef()}, {0, toy}}}), InvalidPathError);
    EXPECT_EQ(kind_of([&] { IncludeDescriptor(*person, {{{9, dog}}}); }), LogicError::column_index_out_of_range);

    // Empty paths are accepted; a chain merges every include in order.
    IncludeDescriptor empty(*person, {{}});
    EXPECT_TRUE(empty.is_valid());
    IncludeDescriptor one(*person, {{{1, dog}}});
    IncludeDescriptor two(*person, {{{3, TableRef()}, {0, toy}}});
    ViewDescriptorChain chain;
    chain.append_include(one);
    chain.append_limit(LimitDescriptor(1));
    chain.append_include(two);
    IncludeDescriptor merged = chain.merged_include();
    EXPECT_EQ(merged.get_description(*person), "INCLUDE(@links.dog.owner, pets.@links.toy.dog)");
    ASSERT_EQ(merged.get_backlink_sources().size(), 2u);
    EXPECT_EQ(merged.get_backlink_sources()[1][1], toy);
    EXPECT_FALSE(merged.get_backlink_sources()[1][0]);
}

TEST_F(Chains, HandedOverChainsDescribeThemselvesAlike)
{
    ViewDescriptorChain::HandoverPatch patch;
    ViewDescriptorChain().export_for_handover(patch);
    EXPECT_FALSE(patch);
    EXPECT_TRUE(ViewDescriptorChain::create_from_handover(patch, *person).is_empty());

    ViewDescriptorChain chain;
    chain.append_sort(SortDescriptor(*person, {{0}, {2, 1}}, {true, false}));
    chain.append_distinct(ColumnsDescriptor(*person, {{1}, {2, 2}}));
    chain.append_sort(SortDescriptor(*person, {{1}}));
    chain.append_limit(LimitDescriptor(0));
    chain.append_include(IncludeDescriptor(*person, {{{1, dog}}, {{3, TableRef()}, {0, toy}}}));
    chain.export_for_handover(patch);
    ASSERT_TRUE(patch);
    ASSERT_EQ(patch->size(), 5u);
    EXPECT_EQ((*patch)[0].ascending, (std::vector<bool>{true, false}));
    EXPECT_EQ((*patch)[3].limit, 0u);
    const DescriptorHandoverColumn& back = (*patch)[4].columns[1][1];
    EXPECT_TRUE(back.is_backlink);
    EXPECT_EQ(back.table_ndx, 2u);
    EXPECT_EQ(back.column_ndx, 0u);

    // Column indexes are carried, and the constructors run again.
    std::string before = describe(chain);
    ViewDescriptorChain rebuilt = ViewDescriptorChain::create_from_handover(patch, *person);
    EXPECT_FALSE(patch);
    EXPECT_EQ(describe(rebuilt), before);
    EXPECT_EQ(rebuilt.size(), chain.size());

    // A second round trip through the rebuilt chain.
    rebuilt.export_for_handover(patch);
    EXPECT_EQ(describe(ViewDescriptorChain::create_from_handover(patch, *person)), before);
}

} // namespace
} // namespace tessel
