/*
 * Pins down the defaults of BindingContext: its do-nothing operations, the initial state of
 * ColumnInfo, and the size and numeric values of Kind.
 */
#include <binding_context.hpp>

#include <schema.hpp>

#include <gtest/gtest.h>

#include <type_traits>

using namespace tessel;

namespace {

static_assert(std::is_abstract_v<BindingContext>);
static_assert(sizeof(BindingContext::ColumnInfo::Kind) == 4);

// Adds nothing and can still be created, so the abstract base requires no ordinary member function
// to be overridden.
struct PlainContext : BindingContext {};

TEST(BindingContext, BaseOperationsObserveNothing)
{
    PlainContext context;
    BindingContext& base = context;
    EXPECT_TRUE(base.can_deliver_notifications());
    EXPECT_TRUE(base.get_observed_rows().empty());
    EXPECT_TRUE(base.tessel.expired());
    std::vector<BindingContext::ObserverState> rows(1);
    // The address only serves as a recognizable non-null value, compared again at the end to show
    // that the calls left the row alone.
    rows[0].info = &context;
    const std::vector<void*> invalidated{&context};
    base.will_send_notifications();
    base.before_notify();
    base.changes_available();
    base.will_change(rows, invalidated);
    base.did_change(rows, invalidated, true);
    base.did_send_notifications();
    base.schema_did_change(Schema());
    EXPECT_TRUE(rows[0].changes.empty());
    EXPECT_EQ(rows[0].info, &context);
}

TEST(BindingContext, ColumnInfoStartsAsAnUnchangedColumnOfUnknownOrigin)
{
    using Kind = BindingContext::ColumnInfo::Kind;
    BindingContext::ColumnInfo info;
    EXPECT_EQ(info.initial_column_index, npos);
    EXPECT_EQ(info.kind, Kind::None);
    EXPECT_TRUE(info.indices.empty());
    // The numbers are spelled out so that reordering the enumerators fails here.
    const std::pair<Kind, int> codes[] = {
        {Kind::None, 0}, {Kind::Set, 1}, {Kind::Insert, 2}, {Kind::Remove, 3}, {Kind::SetAll, 4}};
    for (auto [kind, code] : codes)
        EXPECT_EQ(static_cast<int>(kind), code);
}

} // namespace
