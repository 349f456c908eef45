// The link maps of link_map.*: the rows a path reaches in walk order, the
// rows that reach a target, stopping callbacks, binding, column checks,
// handover copies and path texts.
#include <tessel/link_map.hpp>

#include <gtest/gtest.h>

#include <support/expression_tables.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;

class LinkMapTest : public test::ExpressionTables {
protected:
    void SetUp() override
    {
        add_dogs(4);
        person->add_empty_row(5);
        // owner: 0 -> 1 -> 2 -> none; 3 -> 2; 4 -> none.
        person->set_link(owner, 0, 1);
        person->set_link(owner, 1, 2);
        person->set_link(owner, 3, 2);
        set_pets(0, {2, 2, 1});
        set_pets(1, {3});
        set_pets(2, {});
        set_pets(3, {0, 3});
    }
};

TEST_F(LinkMapTest, ReachedRowsFollowTheWalkWithRepeats)
{
    LinkMap links(person.get(), {owner});
    EXPECT_TRUE(links.m_only_unary_links);
    EXPECT_EQ(links.reached_rows(0), Rows{1});
    EXPECT_EQ(links.unary_target(0), 1u);
    EXPECT_EQ(links.reached_rows(2), Rows{});
    EXPECT_EQ(links.unary_target(2), npos);

    // A null link at the second step reaches nothing.
    LinkMap twice(person.get(), {owner, owner});
    EXPECT_EQ(twice.reached_rows(0), Rows{2});
    EXPECT_EQ(twice.unary_target(1), npos);

    LinkMap list(person.get(), {pets});
    EXPECT_FALSE(list.m_only_unary_links);
    EXPECT_EQ(list.reached_rows(0), (Rows{2, 2, 1}));
    EXPECT_EQ(list.reached_rows(2), Rows{});

    // Link then list: a null link and an empty list both reach nothing.
    LinkMap owners_pets(person.get(), {owner, pets});
    EXPECT_EQ(owners_pets.reached_rows(0), Rows{3});
    EXPECT_EQ(owners_pets.reached_rows(1), Rows{});
    EXPECT_EQ(owners_pets.reached_rows(2), Rows{});

    // Backlinks reach every origin, in backlink order; through them on to the
    // owners of those persons.
    LinkMap back(dog.get(), {dog_owners});
    EXPECT_FALSE(back.m_only_unary_links);
    EXPECT_EQ(back.target_table(), person.get());
    EXPECT_EQ(back.reached_rows(2), (Rows{0, 0}));
    EXPECT_EQ(back.reached_rows(3), (Rows{1, 3}));
    LinkMap back_owner(dog.get(), {dog_owners, owner});
    EXPECT_EQ(back_owner.reached_rows(3), (Rows{2, 2}));
}

TEST_F(LinkMapTest, OriginRowsReachTheTargetOncePerPath)
{
    LinkMap list(person.get(), {pets});
    EXPECT_EQ(list.origin_rows(2), (Rows{0, 0}));
    EXPECT_EQ(list.origin_rows(3), (Rows{1, 3}));
    LinkMap owners_pets(person.get(), {owner, pets});
    EXPECT_EQ(owners_pets.origin_rows(3), (Rows{0}));
    LinkMap none(person.get(), {});
    EXPECT_EQ(none.origin_rows(4), Rows{4});

    // Through a backlink whose forward column is a single link, rows without a
    // link are left out: persons reached back from owners.
    Table& self = *person;
    size_t owner_backlinks = self.get_spec().get_column_count() - 1;
    LinkMap owned_by(person.get(), {owner_backlinks});
    EXPECT_EQ(owned_by.reached_rows(2), (Rows{1, 3}));
    EXPECT_EQ(owned_by.origin_rows(1), Rows{2});
    EXPECT_EQ(owned_by.origin_rows(4), Rows{});
    // Through a backlink of a list: each entry of the origin's list.
    LinkMap back(dog.get(), {dog_owners});
    EXPECT_EQ(back.origin_rows(0), (Rows{2, 2, 1}));
}

// Collects rows and stops each list after the first.
struct FirstOfEachList : LinkMapFunction {
    Rows rows;
    bool consume(size_t row) override
    {
        rows.push_back(row);
        return false;
    }
};

TEST_F(LinkMapTest, AStoppingCallbackEndsOnlyTheInnermostList)
{
    LinkMap back_pets(dog.get(), {dog_owners, pets});
    FirstOfEachList first;
    // Dog 3 is in the lists of persons 1 ({3}) and 3 ({0, 3}).
    back_pets.map_links(0, 3, first);
    EXPECT_EQ(first.rows, (Rows{3, 0}));
    FindNullLinks found;
    back_pets.map_links(0, 3, found);
    EXPECT_TRUE(found.m_found);
}

TEST_F(LinkMapTest, BindingResolvesTheChainAgainOnlyForAnotherTable)
{
    LinkMap links(person.get(), {owner, pets});
    std::vector<ColumnBase*> accessors = links.m_accessors;
    links.set_base_table(person.get());
    EXPECT_EQ(links.m_accessors, accessors);
    EXPECT_EQ(links.m_column_types, (std::vector<ColumnType>{col_type_Link, col_type_LinkList}));
    EXPECT_EQ(links.m_tables, (std::vector<Table*>{person.get(), person.get(), dog.get()}));

    QueryNodeHandoverPatches patches;
    LinkMap copy(links, &patches);
    EXPECT_TRUE(patches.empty());
    EXPECT_FALSE(copy.is_bound());
    EXPECT_EQ(copy.base_table(), nullptr);
    copy.set_base_table(nullptr);
    EXPECT_FALSE(copy.is_bound());
    copy.set_base_table(person.get());
    EXPECT_EQ(copy.reached_rows(0), Rows{3});
}

TEST_F(LinkMapTest, ColumnsThatMoveAreFoundAndRemovedOnesAreRefused)
{
    LinkMap links(person.get(), {owner, pets});
    person->insert_column(0, type_Int, "first");
    links.verify_columns();
    EXPECT_EQ(links.reached_rows(0), Rows{3});

    // A handover copy takes the columns' current indexes.
    QueryNodeHandoverPatches patches;
    LinkMap copy(links, &patches);
    EXPECT_EQ(copy.m_column_indexes, (std::vector<size_t>{owner + 1, pets + 1}));
    copy.set_base_table(person.get());
    EXPECT_EQ(copy.reached_rows(0), Rows{3});

    person->remove_column(pets + 1);
    try {
        links.verify_columns();
        ADD_FAILURE();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
    }
}

TEST_F(LinkMapTest, PathTexts)
{
    util::serializer::DescriptionContext context;
    EXPECT_EQ(LinkMap(person.get(), {owner, pets}).description(context), "owner.pets");
    EXPECT_EQ(LinkMap(dog.get(), {dog_owners, owner}).description(context), "@links.person.pets.owner");
    EXPECT_EQ(context.describe_columns(LinkMap(dog.get(), {dog_owners}), 1), "@links.person.pets.age");
}

} // namespace
} // namespace tessel
