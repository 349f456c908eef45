/*
 * Checks the conversions of an object identity between its two 64-bit halves, a single squeezed
 * integer and text, and the identities derived from primary keys. The squeezed and text cases run
 * in both directions, so changing one side alone breaks the round trip. Malformed text must throw
 * instead of giving an identity.
 */
#include <tessel/sync/object.hpp>
#include <tessel/sync/object_id.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

using namespace tessel;
using sync::ObjectID;

namespace {

TEST(ObjectID, SqueezeKeepsSmallIdentitiesSmall)
{
    struct Case {
        ObjectID id;
        uint64_t squeezed;
    };
    // The low bytes of hi and lo form the bottom 16 bits, and the next 24 bits of each sit above
    // them. (1, 0) therefore becomes 0x0100, or 256, and two small halves give a small number.
    for (const Case& c : {Case{ObjectID(0x12345678, 0x9abcdef0), 0x123456'9abcde'78'f0},
                          Case{ObjectID(1, 0), 256}, Case{ObjectID(0x102, 0x304), 0x000001'000003'02'04},
                          Case{ObjectID(0, 0), 0}, Case{ObjectID(0xFFFFFFFF, 0xFFFFFFFF), ~uint64_t(0)}}) {
        EXPECT_EQ(uint64_t(sync::squeeze_object_id(c.id)), c.squeezed) << sync::object_id_to_string(c.id);
        EXPECT_EQ(sync::unsqueeze_object_id(int64_t(c.squeezed)), c.id);
    }
}

TEST(ObjectID, TextFormRoundTrips)
{
    struct Case {
        ObjectID id;
        const char* text;
    };
    for (const Case& c : {Case{ObjectID(0, 1), "{0000-0001}"}, Case{ObjectID(0x1f, 0x1234567), "{001f-1234567}"},
                          Case{ObjectID(0, ~uint64_t(0)), "{0000-ffffffffffffffff}"},
                          Case{ObjectID(~uint64_t(0), 0x10000), "{ffffffffffffffff-10000}"}}) {
        EXPECT_EQ(sync::object_id_to_string(c.id), c.text);
        EXPECT_EQ(ObjectID::from_string(c.text), c.id);
    }
    // Parsing is looser than printing: upper-case digits and missing leading zeros are accepted.
    EXPECT_EQ(ObjectID::from_string("{001F-1234567}"), ObjectID(0x1f, 0x1234567));
    EXPECT_EQ(ObjectID::from_string("{1-2}"), ObjectID(1, 2));

    // The stream is left in hexadecimal, with fill and width reset.
    std::ostringstream os;
    os << ObjectID(0, 1) << ' ' << 255;
    EXPECT_EQ(os.str(), "{0000-0001} ff");
}

TEST(ObjectID, MalformedTextIsRefused)
{
    // The seventeen-digit half is one digit more than 64 bits can hold.
    for (const char* text : {"{-2}", "{1-}", "{12}", "1-2", "{1-2-3}", "{12345678901234567-1}", "{1-2", "{}",
                             "{1-g}", "{1 -2}", "{1-\xc3\xa9}", ""}) {
        try {
            ObjectID::from_string(text);
            ADD_FAILURE() << text << " parsed";
        }
        catch (const std::invalid_argument& e) {
            // rfind with position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid object ID", 0), 0u) << text;
        }
    }
}

TEST(ObjectID, IdentitiesOfPrimaryKeys)
{
    // From the SHA-1 digest of the key's bytes: lo from bytes 0-7, hi from
    // bytes 8-15, both little-endian.
    EXPECT_EQ(sync::object_id_to_string(sync::object_id_for_primary_key(StringData("abc"))),
              "{6cc2507871253eba-6a810647363e99a9}");
    EXPECT_EQ(sync::object_id_to_string(sync::object_id_for_primary_key(StringData(""))),
              "{90186095efbf5532-d4b6b5eeea339da}");
    // An integer key is its own identity: the value fills lo as unsigned bits and hi stays 0, so
    // -1 gives sixteen f digits.
    EXPECT_EQ(sync::object_id_to_string(sync::object_id_for_primary_key(util::Optional<int64_t>(-1))),
              "{0000-ffffffffffffffff}");
    EXPECT_EQ(sync::object_id_to_string(sync::object_id_for_primary_key(util::Optional<int64_t>(1))), "{0000-0001}");
    // Null gives (1, 0) for both key types, which keeps it apart from the integer key 0 at (0, 0).
    EXPECT_EQ(sync::object_id_for_primary_key(util::Optional<int64_t>()), ObjectID(1, 0));
    EXPECT_EQ(sync::object_id_for_primary_key(StringData()), ObjectID(1, 0));
}

} // namespace
