// Randomized round trips of changesets through the binary format, and a
// fuzz loop over damaged encodings. TESSEL_SEED replays a run;
// TESSEL_FUZZ_SECONDS lengthens the fuzz loop (tools/fuzz-changesets).
#include <tessel/array_blob.hpp>
#include <tessel/chunked_binary.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/util/hex_dump.hpp>

#include "changeset_support.hpp"

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;
using sync::InternString;
using sync::ObjectID;

namespace {

using Random = std::mt19937_64;

// Draws one of the listed values with equal odds, so a value listed twice would come up twice as
// often. The list must not be empty, or size() - 1 wraps round to a huge index.
template <class T>
T pick(Random& rnd, std::initializer_list<T> values)
{
    return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rnd));
}

bool chance(Random& rnd, int percent)
{
    // The draw runs from 0 to 99, so 0 percent is never true and 100 always is.
    return std::uniform_int_distribution<int>(0, 99)(rnd) < percent;
}

uint64_t random_u64(Random& rnd)
{
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Six draws in ten take an edge value. The rest shift a random word right by 0 to 63 bits,
    // which spreads the values over all bit lengths: a shift of 60 leaves at most 15, while an
    // unshifted word is nearly always huge.
    return chance(rnd, 60) ? pick<uint64_t>(rnd, {0, 1, 63, 64, 127, 128, 8191, 8192, 0xFFFFFFFF, 0x100000000,
                                                  0x7FFFFFFFFFFFFFFF, 0x8000000000000000, max})
                           : rnd() >> std::uniform_int_distribution<int>(0, 63)(rnd);
}

uint32_t random_u32(Random& rnd)
{
    // The cast keeps the low 32 bits, so 0x100000000 from random_u64() turns into 0.
    return chance(rnd, 60) ? pick<uint32_t>(rnd, {0, 1, 63, 64, 0xFFFFFFFF}) : uint32_t(random_u64(rnd));
}

int64_t random_int(Random& rnd)
{
    constexpr int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
    // The negation is done on unsigned values, where wrapping is defined. A drawn 5 becomes 2^64 -
    // 5 and converts to -5, and no draw can overflow a signed type.
    return chance(rnd, 50) ? pick<int64_t>(rnd, {0, 1, -1, 63, 64, -64, -65, min, max, min + 1})
                           : int64_t(chance(rnd, 50) ? random_u64(rnd) : 0 - random_u64(rnd));
}

std::string random_bytes(Random& rnd, bool large)
{
    // The draws are nested: a fifth of the strings are empty, and 3 percent of the remaining 80,
    // about 2.4 percent overall, are large when that is allowed. The others have 1 to 40 bytes.
    size_t size = chance(rnd, 20)           ? 0
                  : large && chance(rnd, 3) ? std::uniform_int_distribution<size_t>(1000, 70000)(rnd)
                                   : std::uniform_int_distribution<size_t>(1, 40)(rnd);
    std::string s(size, '\0');
    // About one byte in five is zero, so that code which stops at a zero byte instead of using the
    // size shows up.
    for (char& c : s)
        c = chance(rnd, 20) ? '\0' : char(rnd());
    return s;
}

ObjectID random_object_id(Random& rnd)
{
    return ObjectID(random_u64(rnd), random_u64(rnd));
}

// Fills a changeset with random content. It holds references, so the random source and the
// changeset must outlive it, and fill() is the entry point because the other methods count on the
// strings it adds first.
struct Generator {
    Random& rnd;
    Changeset& cs;
    // Strings longer than any block, gathered across many.
    bool large_strings = true;

    // Picks an index into the table of interned strings, empty entries included. The table must
    // hold at least one entry, or size() - 1 wraps; fill() sees to that.
    InternString name()
    {
        return InternString(
            uint32_t(std::uniform_int_distribution<size_t>(0, cs.interned_strings().size() - 1)(rnd)));
    }
    // Appends fresh bytes to the changeset's string buffer and returns their range. The table of
    // interned strings is not involved, so name() cannot pick these.
    sync::StringBufferRange value()
    {
        return cs.append_string(random_bytes(rnd, large_strings));
    }

    // Makes a payload of one of the given types. The caller passes the list because the
    // instructions differ in which types they are given here.
    Instruction::Payload payload(std::initializer_list<int> types)
    {
        const int type = pick<int>(rnd, types);
        switch (type) {
            case type_Int: return Instruction::Payload(random_int(rnd));
            case type_Bool: return Instruction::Payload(chance(rnd, 50));
            case type_String:
            // Both kinds are built from a range in the string buffer, and the flag alone tells
            // binary from string.
            case type_Binary: return Instruction::Payload(value(), type == type_Binary);
            case type_Timestamp: {
                int64_t seconds = random_int(rnd);
                int32_t ns = int32_t(pick<int64_t>(rnd, {0, 1, 999999999, 123456}));
                // Seconds and nanoseconds must not have opposite signs: -5 seconds with a drawn
                // 123456 gets -123456. At zero seconds either sign will do, so half of those draws
                // are negated.
                if (seconds < 0)
                    ns = -ns;
                else if (seconds == 0 && chance(rnd, 50))
                    ns = -ns;
                return Instruction::Payload(Timestamp(seconds, ns));
            }
            case type_Float: {
                // Random bits rather than a random number, so that NaNs, infinities and denormals
                // turn up too. Copying with memcpy() is the defined way to reinterpret the bits. A
                // NaN is unequal to itself under ==, so the round trip needs a comparison that
                // allows for that.
                uint32_t bits = uint32_t(rnd());
                float f;
                std::memcpy(&f, &bits, 4);
                return Instruction::Payload(f);
            }
            case type_Double: {
                uint64_t bits = rnd();
                double d;
                std::memcpy(&d, &bits, 8);
                return Instruction::Payload(d);
            }
            case type_Link: return Instruction::Payload(Instruction::Payload::Link{random_object_id(rnd), name()});
            default: {
                // Types without a case above get a payload that has just its type code set.
                Instruction::Payload p;
                p.type = int8_t(type);
                return p;
            }
        }
    }

    Instruction instruction()
    {
        // Shared by Set and ArraySet. ArrayInsert passes the same list without -2, and
        // CreateObject a shorter one for its key.
        const std::initializer_list<int> set_types = {-2, -1, 0, 1, 2, 4, 8, 9, 10, 12};
        switch (Instruction::Type(std::uniform_int_distribution<int>(0, Instruction::num_types - 1)(rnd))) {
            case Instruction::Type::SelectTable: return Instruction::SelectTable{name()};
            case Instruction::Type::SelectField:
                return Instruction::SelectField{random_object_id(rnd), name(), name()};
            case Instruction::Type::AddTable: {
                Instruction::AddTable i;
                i.table = name();
                i.has_primary_key = chance(rnd, 50);
                // Without the flag the key's field, type and nullability stay at their defaults.
                if (i.has_primary_key) {
                    i.primary_key_field = name();
                    // One pick in four takes an arbitrary byte, so the key type also covers codes
                    // that payload() is never asked for.
                    i.primary_key_type = DataType(uint8_t(pick<int>(rnd, {0, 2, 255, int(rnd() % 256)})));
                    i.primary_key_nullable = chance(rnd, 50);
                }
                return i;
            }
            case Instruction::Type::EraseTable: return Instruction::EraseTable{name()};
            case Instruction::Type::CreateObject: {
                Instruction::CreateObject i;
                i.object = random_object_id(rnd);
                i.has_primary_key = chance(rnd, 70);
                if (i.has_primary_key)
                    i.payload = payload({-1, 0, 2});
                return i;
            }
            case Instruction::Type::EraseObject: return Instruction::EraseObject{random_object_id(rnd)};
            case Instruction::Type::Set: {
                Instruction::Set i;
                i.object = random_object_id(rnd);
                i.field = name();
                i.is_default = chance(rnd, 30);
                i.payload = payload(set_types);
                return i;
            }
            case Instruction::Type::AddInteger:
                return Instruction::AddInteger{random_object_id(rnd), name(), random_int(rnd)};
            case Instruction::Type::InsertSubstring:
                return Instruction::InsertSubstring{random_object_id(rnd), name(), value(), random_u32(rnd)};
            case Instruction::Type::EraseSubstring:
                return Instruction::EraseSubstring{random_object_id(rnd), name(), random_u32(rnd), random_u32(rnd)};
            case Instruction::Type::ClearTable: return Instruction::ClearTable{};
            case Instruction::Type::AddColumn: {
                Instruction::AddColumn i;
                i.field = name();
                i.type = DataType(pick<int>(rnd, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13}));
                i.container_type = chance(rnd, 50) ? sync::ContainerType::None : sync::ContainerType::Array;
                // Link columns name a target table, and their nullability follows from the type:
                // true for a Link, false for a LinkList. For other types it is drawn at random and
                // the target is left unset.
                if (i.type == type_Link || i.type == type_LinkList) {
                    i.link_target_table = name();
                    i.nullable = i.type == type_Link;
                }
                else {
                    i.nullable = chance(rnd, 50);
                }
                return i;
            }
            case Instruction::Type::EraseColumn: return Instruction::EraseColumn{name()};
            case Instruction::Type::ArraySet: {
                Instruction::ArraySet i;
                i.payload = payload(set_types);
                i.ndx = random_u32(rnd);
                i.prior_size = random_u32(rnd);
                return i;
            }
            case Instruction::Type::ArrayInsert: {
                Instruction::ArrayInsert i;
                i.payload = payload({-1, 0, 1, 2, 4, 8, 9, 10, 12});
                i.ndx = random_u32(rnd);
                i.prior_size = random_u32(rnd);
                return i;
            }
            case Instruction::Type::ArrayMove: return Instruction::ArrayMove{random_u32(rnd), random_u32(rnd)};
            case Instruction::Type::ArraySwap: return Instruction::ArraySwap{random_u32(rnd), random_u32(rnd)};
            case Instruction::Type::ArrayErase:
                return Instruction::ArrayErase{random_u32(rnd), random_u32(rnd), chance(rnd, 50)};
            case Instruction::Type::ArrayClear: return Instruction::ArrayClear{random_u32(rnd)};
        }
        // Reached only if the drawn number has no case above; the function must still return an
        // instruction.
        return Instruction::ClearTable{};
    }

    // The order matters: strings come first, since instruction() draws names from the table, and
    // the slots are edited last, once they exist.
    void fill(size_t max_instructions)
    {
        // Gaps in the table are empty entries, as the parser leaves them.
        const size_t num_strings = std::uniform_int_distribution<size_t>(1, 8)(rnd);
        for (size_t i = 0; i < num_strings; ++i) {
            if (chance(rnd, 20))
                cs.set_intern_string(uint32_t(i), sync::StringBufferRange{0, 0});
            else
                cs.set_intern_string(uint32_t(i), cs.append_string(random_bytes(rnd, large_strings)));
        }
        // Zero is a possible draw, so changesets without instructions are covered as well.
        const size_t n = std::uniform_int_distribution<size_t>(0, max_instructions)(rnd);
        for (size_t i = 0; i < n; ++i)
            cs.push_back(instruction());
        // Slots edited in memory: lists, and lists left empty.
        for (auto& slot : cs.slots()) {
            // A slot just pushed holds one instruction, so 0 and 1 are both valid positions,
            // before and after it. The erasure is tried on the nine slots in ten that got no
            // insertion, which empties about 4.5 percent of the slots.
            if (chance(rnd, 10))
                slot.insert(chance(rnd, 50) ? 0 : 1, instruction());
            else if (chance(rnd, 5))
                slot.erase(0);
        }
    }
};

// Hands out the bytes in blocks of random sizes, empty ones included.
class RandomChunks : public _impl::NoCopyInputStream {
public:
    // Keeps references to both arguments, so the bytes must not be a temporary. Drawing from the
    // test's own random source makes the block sizes part of what a seed replays.
    RandomChunks(const std::string& bytes, Random& rnd)
        : m_bytes(bytes)
        , m_rnd(rnd)
    {
    }
    bool next_block(const char*& begin, const char*& end) override
    {
        // The counter is touched only once the bytes are used up. The first call at the end finds
        // 1 and goes on to hand out an empty block; the next finds 0 and reports the end, as do
        // later ones.
        if (m_pos == m_bytes.size() && m_empty_at_end-- <= 0)
            return false;
        // Fifteen percent of the blocks are empty and 40 percent of the rest, about a third
        // overall, are a single byte, which splits multi-byte values across block borders.
        size_t n = chance(m_rnd, 15)   ? 0
                   : chance(m_rnd, 40) ? 1
                                       : std::uniform_int_distribution<size_t>(1, 64)(m_rnd);
        // Cuts the block to what is left. The position never passes the size, so the subtraction
        // cannot wrap.
        n = std::min(n, m_bytes.size() - m_pos);
        begin = m_bytes.data() + m_pos;
        end = begin + n;
        m_pos += n;
        return true;
    }

private:
    const std::string& m_bytes;
    Random& m_rnd;
    size_t m_pos = 0;
    int m_empty_at_end = 1;
};

// Each round encodes a random changeset and parses it back twice, from random blocks and from a
// chunked column cell. Both results must equal the original and encode to the same bytes.
TEST(ChangesetRandom, RoundTripsThroughRandomChunkings)
{
    Random rnd(test::random_seed());
    Allocator& alloc = Allocator::get_default();
    ChunkedBinaryColumn column(alloc, ChunkedBinaryColumn::create(alloc));
    for (int round = 0; round < 200; ++round) {
        Changeset original;
        Generator{rnd, original}.fill(40);
        const std::string bytes = test::encode(original);
        SCOPED_TRACE(round);

        Changeset from_blocks;
        RandomChunks blocks(bytes, rnd);
        sync::parse_changeset(blocks, from_blocks);
        ASSERT_EQ(from_blocks, original) << from_blocks << "\nexpected\n" << original;
        // Comparing the bytes as well catches a difference that the changeset comparison might
        // overlook.
        ASSERT_EQ(test::encode(from_blocks), bytes);

        // Stored in a column cell in chunks of a random size limit.
        {
            // The limit ends with the braces, so it governs the storing and not the rest of the
            // round.
            ArrayBlob::ChunkLimitScope limit(std::uniform_int_distribution<size_t>(1, 200)(rnd));
            column.add(BinaryData(bytes.data(), bytes.size()));
        }
        // The column is cleared at the end of every round, so the new row is row 0.
        const size_t row = column.size() - 1;
        ChunkedBinaryData stored(column, row);
        ASSERT_EQ(stored.size(), bytes.size());
        Changeset from_column;
        ChunkedBinaryInputStream in(stored);
        sync::parse_changeset(in, from_column);
        ASSERT_EQ(from_column, original);
        ASSERT_EQ(test::encode(from_column), bytes);
        column.clear();
    }
    column.destroy();
}

// The seconds the fuzz loop runs: a short slice unless asked for more.
double fuzz_seconds()
{
    const char* s = std::getenv("TESSEL_FUZZ_SECONDS");
    // atof() gives 0 for text that is not a number. The deadline is then reached at once, no input
    // is tried, and the check for at least one refusal fails.
    return s ? std::atof(s) : 2.0;
}

// Damages a copy of the valid encoding in one of five ways, equally likely. The result may still
// be well formed, so the caller must accept a successful parse too. Only the splice uses the
// second encoding.
std::string mutate(const std::string& valid, const std::string& other, Random& rnd)
{
    std::string s = valid;
    switch (std::uniform_int_distribution<int>(0, 4)(rnd)) {
        case 0: // truncate
            // The new size is at most one less than the old, so a byte or more is lost. Empty
            // input is handled apart, as size() - 1 would wrap.
            s.resize(s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rnd));
            break;
        case 1: // flip bits
            // One to four flips. Two that hit the same bit cancel out, so the bytes can come
            // through unchanged.
            for (int i = 0, n = 1 + int(rnd() % 4); i < n && !s.empty(); ++i)
                s[rnd() % s.size()] ^= char(1 << (rnd() % 8));
            break;
        case 2: // overwrite with bytes that mean much to the format
            for (int i = 0, n = 1 + int(rnd() % 4); i < n && !s.empty(); ++i)
                s[rnd() % s.size()] = char(pick<int>(rnd, {0x00, 0x3F, 0x40, 0x7F, 0x80, 0xFF, int(rnd() % 256)}));
            break;
        case 3: // splice two encodings
            // Joins a head of one encoding to a tail of the other: with 10 and 6 bytes, cuts at 4
            // and 2 give 4 + 4 = 8 bytes. While the other is still empty, as in the first round,
            // this amounts to a truncation.
            s = s.substr(0, s.empty() ? 0 : rnd() % s.size()) +
                other.substr(other.empty() ? 0 : rnd() % other.size());
            break;
        default: { // noise
            s.resize(rnd() % 64);
            for (char& c : s)
                c = char(rnd());
            break;
        }
    }
    return s;
}

// Parsing damaged bytes may succeed or throw BadChangesetError; another standard exception fails
// the test. Twenty variants are made from each valid encoding before a new one is generated.
TEST(ChangesetRandom, DamagedInputParsesOrIsRefused)
{
    Random rnd(test::random_seed());
    // Counting in double lets the setting hold fractions of a second, such as 0.5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fuzz_seconds());
    std::string previous;
    size_t inputs = 0, refused = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        Changeset original;
        // Large strings are off and there are at most 12 pushed instructions, which keeps inputs
        // short and lets more of them fit in the time.
        Generator{rnd, original, false}.fill(12);
        const std::string valid = test::encode(original);
        for (int i = 0; i < 20; ++i) {
            const std::string input = mutate(valid, previous, rnd);
            ++inputs;
            // Declared outside the try block so that the size checks below also see what a refused
            // parse left behind.
            Changeset parsed;
            RandomChunks blocks(input, rnd);
            try {
                sync::parse_changeset(blocks, parsed);
                // What parses is a changeset the format can write again.
                test::encode(parsed);
            }
            catch (const sync::BadChangesetError&) {
                // This handler stands before the one for std::exception because handlers are tried
                // in order.
                ++refused;
            }
            catch (const std::exception& e) {
                // The input is dumped in hex so that the failing bytes can be tried again on their
                // own. FAIL() also ends the test here.
                FAIL() << "input " << util::hex_dump(input.data(), input.size()) << " threw " << e.what();
            }
            // Nothing is sized from a claimed length or index: the strings
            // and the table stay within what the input held.
            ASSERT_LE(parsed.string_buffer().capacity(), std::max<size_t>(1025, 2 * input.size() + 2));
            // For an input of 10 bytes the table may have at most 11 entries, however large an
            // index those bytes claim.
            ASSERT_LE(parsed.interned_strings().size(), input.size() + 1);
        }
        previous = valid;
    }
    std::fprintf(stderr, "%zu damaged inputs, %zu refused\n", inputs, refused);
    // A run in which nothing was refused would mean that the damage had no effect or that no input
    // was tried.
    EXPECT_GT(refused, 0u);
}

} // namespace
