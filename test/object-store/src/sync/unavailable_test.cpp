/*
 * Checks small pieces of the sync layer that need no running client: the defaults and URL check of
 * SyncConfig, the reservation of unique file names, and the comparison of type names. Only the
 * file name test touches the disk, inside a temporary directory of its own.
 */
#include <sync/async_open_task.hpp>
#include <sync/partial_sync.hpp>
#include <sync/permissions.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_file.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>
#include <util/type_info.hpp>

#include <tessel/group.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <support/session_support.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using namespace tessel;

namespace {

TEST(SyncConfig, ReferenceUrlAndReservedPath)
{
    auto user = std::make_shared<SyncUser>("token", "admin", std::string("https://auth.test"), std::string("admin"),
                                           SyncUser::TokenType::Admin);
    SyncConfig config(user, "tessels://host/~/items");
    // The URL comes back as given; the ~ is not replaced by the user's identity.
    EXPECT_EQ(config.tessel_url(), "tessels://host/~/items");
    EXPECT_TRUE(config.validate_sync_history);
    EXPECT_FALSE(config.query_based);
    EXPECT_EQ(config.user->token_type(), SyncUser::TokenType::Admin);
    try {
        // Caught by hand rather than with EXPECT_THROW so that the message can be compared too. If
        // the constructor returns, the next line records the failure.
        SyncConfig(user, "tessel://host/a/__partial/b");
        ADD_FAILURE() << "reserved path accepted";
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "A Tessel URL may not contain the reserved string \"/__partial/\".");
    }
}

TEST(SyncFile, ReservedNamesAreUniqueAndLeaveNoFile)
{
    test::TempDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string path = util::reserve_unique_file_name(dir.path(), "synced-tessel-XXXXXXX");
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // check.
        EXPECT_EQ(path.rfind(dir.path(), 0), 0u) << path;
        EXPECT_EQ(path.find("XXXXXXX"), std::string::npos) << path;
        EXPECT_NE(path.find("synced-tessel-"), std::string::npos) << path;
        EXPECT_FALSE(util::File::exists(path)) << path;
        names.insert(path);
        // A file of that name now taken must not be handed out again.
        util::File(path, util::File::access_ReadWrite, util::File::create_Exclusive);
    }
    EXPECT_EQ(names.size(), 20u);
    // A directory that doesn't exist is reported as a system error, not as an empty name.
    EXPECT_THROW(util::reserve_unique_file_name(dir.path() + "/missing", "f-XXXXXX"), std::system_error);
}

TEST(SyncFile, TypeInfoNamesCompareByText)
{
    EXPECT_TRUE(util::type_info_name_equal(typeid(int), typeid(int)));
    // int and long are distinct types even on platforms where they have the same size.
    EXPECT_FALSE(util::type_info_name_equal(typeid(int), typeid(long)));
    EXPECT_TRUE(util::type_info_name_equal(typeid(std::string), typeid(std::string)));
}

} // namespace
