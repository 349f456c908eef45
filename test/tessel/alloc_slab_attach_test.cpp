#include <tessel/alloc_slab.hpp>
#include <tessel/array.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file.hpp>

#include <support/fatal_report.hpp>
#include <support/file_bytes.hpp>
#include <support/file_size_limit.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel {
namespace {

using Header = SlabAlloc::Header;
using Config = SlabAlloc::Config;

std::size_t page()
{
    return util::page_size();
}

// A directory of its own for every test, removed afterwards.
class SlabAllocAttach : public ::testing::Test {
protected:
    std::string path(const char* name) const
    {
        return m_dir.path(name);
    }

    test::TempDir m_dir;
};

// The config of the session that opens a shared file first and so may
// initialize or convert it.
Config initiator_config(const char* key = nullptr)
{
    Config cfg;
    cfg.is_shared = true;
    cfg.session_initiator = true;
    cfg.encryption_key = key;
    return cfg;
}

Config read_only_config(const char* key = nullptr)
{
    Config cfg;
    cfg.read_only = true;
    cfg.encryption_key = key;
    return cfg;
}

using test::read_file_bytes;
using test::write_file_bytes;

uint64_t file_size(const std::string& path)
{
    return uint64_t(read_file_bytes(path).size());
}

Header make_header(uint64_t top0, uint64_t top1, uint8_t flags)
{
    Header h{};
    h.m_top_ref[0] = top0;
    h.m_top_ref[1] = top1;
    std::memcpy(h.m_mnemonic, "B-LW", 4);
    h.m_flags = flags;
    return h;
}

// An image of `size` bytes starting with `header`; with a footer, its last 16
// bytes are the streaming footer.
std::string image(const Header& header, std::size_t size, const SlabAlloc::StreamingFooter* footer = nullptr)
{
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), &header, std::min(size, sizeof header));
    if (footer)
        std::memcpy(bytes.data() + size - sizeof *footer, footer, sizeof *footer);
    return bytes;
}

std::string streaming_image(uint64_t top_ref, std::size_t size)
{
    Header h;
    SlabAlloc::init_streaming_header(&h, 9);
    SlabAlloc::StreamingFooter footer{top_ref, SlabAlloc::footer_magic_cookie};
    return image(h, size, &footer);
}

std::string message_of(const InvalidDatabase& e)
{
    return e.message();
}

const char key_a[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char key_b[65] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// ---- header checks

TEST(SlabAllocHeader, StreamingHeaderLayout)
{
    Header h;
    std::memset(&h, 0x55, sizeof h);
    SlabAlloc::init_streaming_header(&h, 9);
    const unsigned char expected[24] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,
                                        'B',  '-',  'L',  'W',  9,    0,    0,    0};
    EXPECT_EQ(0, std::memcmp(&h, expected, sizeof expected));
}

TEST(SlabAllocHeader, StreamingHeaderRefusesVersionAboveAByte)
{
    auto outcome = test::run_in_child([] {
        Header h;
        SlabAlloc::init_streaming_header(&h, 256);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find(
                  "Assertion failed: !util::int_cast_has_overflow<storage_type>(file_format_version)"),
              std::string::npos)
        << outcome.stderr_text;
}

TEST(SlabAllocHeader, ValidationFailuresNameTheFaultAndThePath)
{
    SlabAlloc::StreamingFooter bad_cookie{0, 0x1234};
    SlabAlloc::StreamingFooter footer{16, SlabAlloc::footer_magic_cookie};
    Header bad_mnemonic = make_header(0, 0, 0);
    bad_mnemonic.m_mnemonic[3] = char(0x80);
    Header streaming;
    SlabAlloc::init_streaming_header(&streaming, 3);
    Header streaming_flags = streaming;
    streaming_flags.m_flags = 2;
    Header streaming_slot1 = streaming;
    streaming_slot1.m_top_ref[1] = 8;
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"too short", image(make_header(0, 0, 0), 20), "Tessel file has bad size (20)"},
        {"size not a multiple of 8", image(make_header(0, 0, 0), 44), "Tessel file has bad size (44)"},
        {"mnemonic", image(bad_mnemonic, 32),
         "Invalid mnemonic. top_ref[0]: 0, top_ref[1]: 0, mnemonic: 42 2D 4C 80, fmt[0]: 0, fmt[1]: 0, flags: 0"},
        {"streaming, too short", image(streaming, 32), "Invalid streaming format size (32)"},
        {"streaming, cookie", image(streaming, 48, &bad_cookie), "Invalid streaming format cookie (4660)"},
        {"streaming, other flag bits", image(streaming_flags, 48, &footer),
         "Invalid streaming format header. top_ref[0]: FFFFFFFFFFFFFFFF, top_ref[1]: 0, mnemonic: 42 2D 4C 57, "
         "fmt[0]: 3, fmt[1]: 0, flags: 2"},
        {"top ref not aligned", image(make_header(0, 12, 1), 32),
         "Top ref not aligned (12). top_ref[0]: 0, top_ref[1]: C, mnemonic: 42 2D 4C 57, fmt[0]: 0, fmt[1]: 0, "
         "flags: 1"},
        {"top ref at the end", image(make_header(32, 0, 0), 32),
         "Top ref outside file (size = 32). top_ref[0]: 20, top_ref[1]: 0, mnemonic: 42 2D 4C 57, fmt[0]: 0, "
         "fmt[1]: 0, flags: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            SlabAlloc::validate_header(c.bytes.data(), c.bytes.size(), "/some/file.tessel");
            ADD_FAILURE() << "accepted";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_EQ(c.message, std::string(e.std::runtime_error::what()));
            EXPECT_EQ(c.message + " Path: /some/file.tessel", message_of(e));
            EXPECT_EQ("/some/file.tessel", e.get_path());
        }
    }

    // The live slot decides, and the other may hold anything.
    std::string ok = image(make_header(99, 16, 1), 32);
    EXPECT_NO_THROW(SlabAlloc::validate_header(ok.data(), ok.size(), ""));
    // A conversion that died between its two flushes left the second slot
    // written: the file is still in streaming form, and converts again.
    std::string half_converted = image(streaming_slot1, 48, &footer);
    EXPECT_NO_THROW(SlabAlloc::validate_header(half_converted.data(), half_converted.size(), ""));
}

// ---- buffers

TEST(SlabAllocBuffer, TopRefIsTheSlotTheFlagSelectsOrTheFooters)
{
    std::string two_slot = image(make_header(8, 16, 1), 64);
    std::string streaming = streaming_image(24, 64);
    // A node at 32, with the marker the writers leave.
    two_slot.replace(32, 4, "AAAA");
    streaming.replace(32, 4, "AAAA");
    struct Case {
        const std::string* bytes;
        ref_type top_ref;
    } cases[] = {{&two_slot, 16}, {&streaming, 24}};
    for (const Case& c : cases) {
        SlabAlloc alloc;
        EXPECT_EQ(c.top_ref, alloc.attach_buffer(c.bytes->data(), c.bytes->size()));
        EXPECT_EQ(SlabAlloc::attach_UsersBuffer, alloc.get_attach_mode());
        EXPECT_EQ(c.bytes->size(), alloc.get_baseline());
        EXPECT_EQ(c.bytes->data() + 32, alloc.translate(32));
        // No node lies in the header.
        EXPECT_TRUE(SlabAlloc::is_no_node(alloc.translate(8)));
        // New nodes go above the image.
        alloc.reset_free_space_tracking();
        EXPECT_GE(alloc.alloc(16).get_ref(), c.bytes->size());
    }
}

// A node of the image spans the bytes its header gives by its width type:
// one that ends at the image's end is a node, one a word longer is none,
// however far its count alone would let it reach.
TEST(SlabAllocBuffer, NodeReachingPastTheImageIsNoNode)
{
    struct Case {
        const char* what;
        Array::WidthType wtype;
        uint8_t width_code; // the width is (1 << code) / 2
        uint32_t count;
        std::size_t bytes; // header included
    } cases[] = {
        {"bits, one each", Array::wtype_Bits, 1, 100, 24},
        {"bits, 64 each", Array::wtype_Bits, 7, 10, 88},
        {"bytes, 8 each", Array::wtype_Multiply, 4, 5, 48},
        {"bytes, 64 each", Array::wtype_Multiply, 7, 3, 200},
        {"the count is bytes", Array::wtype_Ignore, 0, 13, 24},
        {"no elements", Array::wtype_Bits, 0, 0, 8},
    };
    for (const Case& c : cases) {
        for (std::size_t room : {c.bytes, c.bytes - 8}) {
            SCOPED_TRACE(testing::Message() << c.what << ", room " << room);
            std::string bytes = image(make_header(0, 0, 0), 32 + room);
            if (room != 0) {
                bytes.replace(32, 4, "AAAA"); // the marker the writers leave
                bytes[32 + 4] = char((c.wtype << 3) | c.width_code);
                bytes[32 + 5] = char(c.count >> 16);
                bytes[32 + 6] = char(c.count >> 8);
                bytes[32 + 7] = char(c.count);
            }
            SlabAlloc alloc;
            alloc.attach_buffer(bytes.data(), bytes.size());
            EXPECT_EQ(SlabAlloc::is_no_node(alloc.translate(32)), room < c.bytes);
        }
    }
}

TEST(SlabAllocBuffer, OwnedBufferIsFreedOnDetach)
{
    std::string bytes = image(make_header(0, 0, 0), 32);
    char* buffer = static_cast<char*>(std::malloc(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    SlabAlloc alloc;
    alloc.attach_buffer(buffer, bytes.size());
    alloc.own_buffer();
    EXPECT_EQ(SlabAlloc::attach_OwnedBuffer, alloc.get_attach_mode());
    alloc.detach(); // the leak checker of the sanitizer build sees a leak otherwise
}

TEST(SlabAllocBuffer, BadImageLeavesTheAllocatorDetached)
{
    std::string bytes = image(make_header(40, 0, 0), 40);
    SlabAlloc alloc;
    EXPECT_THROW(alloc.attach_buffer(bytes.data(), bytes.size()), InvalidDatabase);
    EXPECT_FALSE(alloc.is_attached());
}

// ---- files

TEST_F(SlabAllocAttach, NewFileGetsTheEmptyHeaderAndOnePage)
{
    SlabAlloc alloc;
    Config cfg;
    EXPECT_EQ(0u, alloc.attach_file(path("new.tessel"), cfg));
    EXPECT_EQ(SlabAlloc::attach_UnsharedFile, alloc.get_attach_mode());
    EXPECT_EQ(page(), alloc.get_baseline());
    EXPECT_EQ(path("new.tessel"), alloc.get_file_path_for_assertions());
    EXPECT_EQ(SlabAlloc::free_space_Invalid, alloc.get_free_space_state());
    EXPECT_THROW(alloc.alloc(8), SlabAlloc::InvalidFreeSpace);

    std::string bytes = read_file_bytes(path("new.tessel"));
    ASSERT_EQ(page(), bytes.size());
    const char empty_header[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'B', '-', 'L', 'W', 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes.data(), empty_header, 24));
}

TEST_F(SlabAllocAttach, MissingFileWithoutCreateAndEmptyFileReadOnlyFail)
{
    SlabAlloc alloc;
    Config no_create;
    no_create.no_create = true;
    EXPECT_THROW(alloc.attach_file(path("missing.tessel"), no_create), util::File::NotFound);
    EXPECT_FALSE(alloc.is_attached());

    write_file_bytes(path("empty.tessel"), "");
    Config read_only = read_only_config();
    try {
        alloc.attach_file(path("empty.tessel"), read_only);
        ADD_FAILURE();
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ("Read-only access to empty Tessel file Path: " + path("empty.tessel"), message_of(e));
    }
    EXPECT_FALSE(alloc.is_attached());
    EXPECT_EQ("(empty file mapping)", alloc.get_file_path_for_assertions());
}

TEST_F(SlabAllocAttach, BadFileFailsWithItsPathAndCanBeOpenedOnceRepaired)
{
    write_file_bytes(path("short.tessel"), image(make_header(0, 0, 0), 20));
    SlabAlloc alloc;
    Config cfg;
    try {
        alloc.attach_file(path("short.tessel"), cfg);
        ADD_FAILURE();
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ("Tessel file has bad size (20) Path: " + path("short.tessel"), message_of(e));
    }
    EXPECT_FALSE(alloc.is_attached());
    // The failed attach left no half-made record behind.
    write_file_bytes(path("short.tessel"), image(make_header(0, 0, 0), 24));
    EXPECT_EQ(0u, alloc.attach_file(path("short.tessel"), cfg));
}

TEST_F(SlabAllocAttach, WritableAttachGrowsTheFileToASectionBoundaryReadOnlyDoesNot)
{
    std::size_t size = page() + 8;
    write_file_bytes(path("odd.tessel"), image(make_header(0, page(), 1), size));
    {
        SlabAlloc alloc;
        Config cfg = read_only_config();
        EXPECT_EQ(page(), alloc.attach_file(path("odd.tessel"), cfg));
        EXPECT_EQ(size, alloc.get_baseline());
        EXPECT_EQ(size, file_size(path("odd.tessel")));
    }
    SlabAlloc alloc;
    Config cfg;
    EXPECT_EQ(page(), alloc.attach_file(path("odd.tessel"), cfg));
    EXPECT_EQ(2 * page(), alloc.get_baseline());
    EXPECT_EQ(2 * page(), file_size(path("odd.tessel")));
}

TEST_F(SlabAllocAttach, NonInitiatingSharedAttachOfAnUnalignedFileMustRetry)
{
    write_file_bytes(path("odd.tessel"), image(make_header(0, 0, 0), page() + 8));
    SlabAlloc alloc;
    Config cfg;
    cfg.is_shared = true;
    EXPECT_THROW(alloc.attach_file(path("odd.tessel"), cfg), SlabAlloc::Retry);
    EXPECT_FALSE(alloc.is_attached());
    EXPECT_EQ(page() + 8, file_size(path("odd.tessel")));
    cfg.session_initiator = true;
    EXPECT_EQ(0u, alloc.attach_file(path("odd.tessel"), cfg));
    EXPECT_EQ(2 * page(), file_size(path("odd.tessel")));
}

TEST_F(SlabAllocAttach, SharedAttachesOfAPathShareTheMappings)
{
    write_file_bytes(path("db.tessel"), image(make_header(0, 16, 1), page()));
    Config initiator = initiator_config();
    Config joiner;
    joiner.is_shared = true;
    SlabAlloc a, b;
    EXPECT_EQ(16u, a.attach_file(path("db.tessel"), initiator));
    // A joining session reads its top reference from the lock file.
    EXPECT_EQ(0u, b.attach_file(path("db.tessel"), joiner));
    EXPECT_EQ(SlabAlloc::attach_SharedFile, b.get_attach_mode());
    EXPECT_EQ(a.translate(16), b.translate(16));
    EXPECT_EQ(&a.get_file(), &b.get_file());
}

TEST_F(SlabAllocAttach, EveryAttachButASharedJoinerGetsTheLiveTopRef)
{
    // A second unshared attach of a path already open in the process must see
    // the database, not an empty one.
    write_file_bytes(path("db.tessel"), image(make_header(8, 16, 1), page()));
    SlabAlloc first;
    EXPECT_EQ(16u, first.attach_file(path("db.tessel"), Config{}));
    struct Case {
        const char* what;
        bool read_only;
    } cases[] = {{"read-write", false}, {"read-only", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlabAlloc second;
        Config cfg;
        cfg.read_only = c.read_only;
        EXPECT_EQ(16u, second.attach_file(path("db.tessel"), cfg));
        EXPECT_EQ(first.translate(16), second.translate(16));
    }
}

TEST_F(SlabAllocAttach, SessionInitiatorConvertsTheStreamingForm)
{
    write_file_bytes(path("s.tessel"), streaming_image(24, 64));
    Config initiator = initiator_config();
    {
        SlabAlloc alloc;
        EXPECT_EQ(24u, alloc.attach_file(path("s.tessel"), initiator));
        EXPECT_EQ(9, alloc.get_current_file_format_version());
    }
    std::string bytes = read_file_bytes(path("s.tessel"));
    ASSERT_EQ(page(), bytes.size());
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(~uint64_t(0), h.m_top_ref[0]);
    EXPECT_EQ(24u, h.m_top_ref[1]);
    EXPECT_EQ(9, h.m_file_format[1]);
    EXPECT_EQ(1, h.m_flags);

    // The footer is no longer read: spoiling it changes nothing.
    std::memset(bytes.data() + 48, 0, 16);
    write_file_bytes(path("s.tessel"), bytes);
    SlabAlloc alloc;
    Config read_only = read_only_config();
    EXPECT_EQ(24u, alloc.attach_file(path("s.tessel"), read_only));
}

TEST_F(SlabAllocAttach, WritableUnsharedAttachConvertsTheStreamingFormBeforeGrowing)
{
    // Growing leaves a footer in the middle of the file, where no later attach
    // would look for it.
    write_file_bytes(path("s.tessel"), streaming_image(24, 64));
    {
        SlabAlloc alloc;
        EXPECT_EQ(24u, alloc.attach_file(path("s.tessel"), Config{}));
        EXPECT_EQ(page(), file_size(path("s.tessel")));
        // A second attach in the process resolves the top reference too.
        SlabAlloc second;
        Config read_only = read_only_config();
        EXPECT_EQ(24u, second.attach_file(path("s.tessel"), read_only));
    }
    SlabAlloc alloc;
    Config read_only = read_only_config();
    EXPECT_EQ(24u, alloc.attach_file(path("s.tessel"), read_only));
}

TEST_F(SlabAllocAttach, ReadOnlyAttachLeavesTheStreamingFormAlone)
{
    std::string bytes = streaming_image(24, 64);
    write_file_bytes(path("s.tessel"), bytes);
    SlabAlloc a, b;
    Config read_only = read_only_config();
    EXPECT_EQ(24u, a.attach_file(path("s.tessel"), read_only));
    EXPECT_EQ(24u, b.attach_file(path("s.tessel"), read_only));
    EXPECT_EQ(bytes, read_file_bytes(path("s.tessel")));
}

TEST_F(SlabAllocAttach, MalformedStreamingHeaderIsRefusedNotFatal)
{
    Header h;
    SlabAlloc::init_streaming_header(&h, 1);
    h.m_flags = 4;
    SlabAlloc::StreamingFooter footer{24, SlabAlloc::footer_magic_cookie};
    write_file_bytes(path("s.tessel"), image(h, 64, &footer));
    SlabAlloc alloc;
    Config initiator = initiator_config();
    EXPECT_THROW(alloc.attach_file(path("s.tessel"), initiator), InvalidDatabase);
    EXPECT_FALSE(alloc.is_attached());
}

TEST_F(SlabAllocAttach, ClearFileEmptiesTheDatabase)
{
    write_file_bytes(path("db.tessel"), image(make_header(0, 16, 1), page()));
    SlabAlloc alloc;
    Config cfg = initiator_config();
    cfg.clear_file = true;
    EXPECT_EQ(0u, alloc.attach_file(path("db.tessel"), cfg));
    alloc.detach();
    cfg.clear_file = false;
    EXPECT_EQ(0u, alloc.attach_file(path("db.tessel"), cfg));
}

TEST_F(SlabAllocAttach, ConfigCombinationsAreChecked)
{
    struct Case {
        Config cfg;
        const char* check;
    } cases[] = {
        {Config{true, true, false, false, false, false, false, nullptr}, "!(cfg.is_shared && cfg.read_only)"},
        {Config{false, false, false, false, true, false, false, nullptr}, "cfg.is_shared || !cfg.session_initiator"},
        {Config{true, false, false, false, false, true, false, nullptr}, "cfg.session_initiator || !cfg.clear_file"},
    };
    for (const Case& c : cases) {
        auto outcome = test::run_in_child([&] {
            SlabAlloc alloc;
            alloc.attach_file(path("db.tessel"), c.cfg);
        });
        EXPECT_TRUE(outcome.aborted) << c.check;
        EXPECT_NE(outcome.stderr_text.find(std::string("Assertion failed: ") + c.check), std::string::npos)
            << outcome.stderr_text;
    }
}

// ---- growth and the reader view

// Writes 8-byte words at a file position, as another writer would.
void pwrite_words(const std::string& path, std::size_t pos, std::vector<uint64_t> words)
{
    util::File f(path, util::File::access_ReadWrite);
    f.seek(pos);
    f.write(reinterpret_cast<const char*>(words.data()), words.size() * 8);
}

TEST_F(SlabAllocAttach, ReaderViewMapsGrownSectionsOncePerProcess)
{
    std::string file = path("db.tessel");
    SlabAlloc a, b;
    a.attach_file(file, Config{});
    b.attach_file(file, Config{});
    b.reset_free_space_tracking();
    MemRef slab_node = b.alloc(64);
    EXPECT_EQ(page() + 8, slab_node.get_ref());

    // Sections 1 to 15 are a page each; 16 and 17 two pages each.
    std::size_t new_size = SlabAlloc::section_base(18, __builtin_ctzll(page()));
    a.resize_file(new_size);
    EXPECT_EQ(new_size, file_size(file));
    std::size_t far = new_size - 16;
    // Headers of empty nodes, told apart by their width code, with the
    // marker the writers leave.
    pwrite_words(file, page(), {0x0000000141414141});
    pwrite_words(file, far, {0x0000000241414141, 0x3333});

    a.update_reader_view(new_size);
    EXPECT_EQ(new_size, a.get_baseline());
    EXPECT_EQ(17u, a.get_num_section_mappings());
    EXPECT_EQ(0x0000000141414141u, *reinterpret_cast<uint64_t*>(a.translate(page())));
    EXPECT_EQ(0x0000000241414141u, *reinterpret_cast<uint64_t*>(a.translate(far)));

    // The second allocator takes the same mappings, and its slabs move up
    // past the new end of the file.
    b.update_reader_view(new_size);
    EXPECT_EQ(a.translate(far), b.translate(far));
    MemRef moved = b.alloc(64);
    EXPECT_GE(moved.get_ref(), new_size);
    EXPECT_EQ(moved.get_addr(), b.translate(moved.get_ref()));

    // A later attach of the path starts with every mapped section.
    SlabAlloc c;
    Config read_only = read_only_config();
    c.attach_file(file, read_only);
    EXPECT_EQ(new_size, c.get_baseline());
    EXPECT_EQ(a.translate(far + 8), c.translate(far + 8));

    // A view that does not grow stays as it is.
    a.update_reader_view(page());
    EXPECT_EQ(new_size, a.get_baseline());
    EXPECT_EQ(17u, a.get_num_section_mappings());
}

TEST_F(SlabAllocAttach, ResizeFileOnlyToSectionBoundaries)
{
    std::string file = path("db.tessel");
    auto outcome = test::run_in_child([&] {
        SlabAlloc alloc;
        alloc.attach_file(file, Config{});
        alloc.resize_file(page() + 8);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: matches_section_boundary(new_file_size)"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find(file), std::string::npos) << outcome.stderr_text;
}

TEST(SlabAllocSections, FindPositionWithinSection)
{
    SlabAlloc alloc;
    std::size_t p = page();
    // Section 15 is the page [15p, 16p); section 16 spans two pages.
    std::size_t request = p + p / 4;
    struct Case {
        std::size_t start, free_size, request, expected;
    } cases[] = {
        {15 * p, 2 * p + p / 2, request, 16 * p}, // passed over the end of section 15
        {15 * p, 2 * p, request, 0},              // and then no longer fits
        {15 * p, 2 * p, p, 15 * p},               // exactly fills section 15
        {15 * p, p - 8, p, 0},                    // larger than the free range
        {16 * p + 8, 2 * p, 2 * p - 8, 16 * p + 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, alloc.find_position_within_section(c.start, c.free_size, c.request))
            << c.start << " " << c.free_size << " " << c.request;
}

// ---- encryption

TEST_F(SlabAllocAttach, KeysMustAgreeWithTheFileAlreadyOpen)
{
    std::string file = path("enc.tessel");
    Config keyed;
    keyed.encryption_key = key_a;
    SlabAlloc a;
    EXPECT_EQ(0u, a.attach_file(file, keyed));

    struct Case {
        const char* key;
        const char* message;
    } cases[] = {
        {nullptr, "Missing encryption key, but file already opened with encryption key"},
        {key_b, "Encryption key mismatch"},
    };
    for (const Case& c : cases) {
        SlabAlloc b;
        Config cfg;
        cfg.encryption_key = c.key;
        try {
            b.attach_file(file, cfg);
            ADD_FAILURE() << c.message;
        }
        catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(c.message), e.what());
        }
        EXPECT_FALSE(b.is_attached());
    }

    SlabAlloc plain;
    plain.attach_file(path("plain.tessel"), Config{});
    SlabAlloc b;
    try {
        b.attach_file(path("plain.tessel"), keyed);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("Encryption key provided, but file already opened as non-encrypted"), e.what());
    }
}

// A file that a mapping of this process holds with one key is refused with
// another key, or none, however the second attach comes (also under another
// name of the same file), and the refusal changes nothing: not the file, not
// the mappings that later attaches of the path share.
TEST_F(SlabAllocAttach, AnotherKeyForAFileOpenInTheProcessIsRefusedWhateverTheAttach)
{
    struct Mode {
        const char* what;
        bool shared;
        bool initiator;
        bool clear;
        bool other_name;
    } modes[] = {
        {"shared initiator", true, true, false, false},
        {"shared initiator clearing the file", true, true, true, false},
        {"shared joiner", true, false, false, false},
        {"unshared", false, false, false, false},
        {"unshared, under another name", false, false, false, true},
        {"shared initiator, under another name", true, true, false, true},
    };
    struct KeyCase {
        const char* key;
        const char* message;
    } key_cases[] = {
        {key_b, "Encryption key mismatch"},
        {nullptr, "Missing encryption key, but file already opened with encryption key"},
    };
    int n = 0;
    for (const Mode& m : modes) {
        for (const KeyCase& k : key_cases) {
            SCOPED_TRACE(std::string(m.what) + (k.key ? ", another key" : ", no key"));
            std::string file = path(("enc" + std::to_string(n) + ".tessel").c_str());
            std::string link = path(("link" + std::to_string(n++) + ".tessel").c_str());
            SlabAlloc first;
            EXPECT_EQ(0u, first.attach_file(file, initiator_config(key_a)));
            ASSERT_EQ(0, ::link(file.c_str(), link.c_str()));
            const std::string before = read_file_bytes(file);

            Config cfg;
            cfg.is_shared = m.shared;
            cfg.session_initiator = m.initiator;
            cfg.clear_file = m.clear;
            cfg.encryption_key = k.key;
            SlabAlloc second;
            try {
                second.attach_file(m.other_name ? link : file, cfg);
                ADD_FAILURE() << "attached";
            }
            catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(k.message), e.what());
            }
            EXPECT_FALSE(second.is_attached());
            EXPECT_TRUE(before == read_file_bytes(file)) << "the file changed";

            Config joiner;
            joiner.is_shared = true;
            joiner.encryption_key = key_a;
            SlabAlloc third;
            EXPECT_EQ(0u, third.attach_file(file, joiner));
            EXPECT_EQ(&first.get_file(), &third.get_file());
        }
    }
}

TEST_F(SlabAllocAttach, WrongKeyIsADecryptionFailure)
{
    std::string file = path("enc.tessel");
    Config keyed;
    keyed.encryption_key = key_a;
    {
        SlabAlloc a;
        EXPECT_EQ(0u, a.attach_file(file, keyed));
    }
    Config wrong;
    wrong.encryption_key = key_b;
    SlabAlloc b;
    try {
        b.attach_file(file, wrong);
        ADD_FAILURE();
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ("Tessel file decryption failed: the encryption key may be wrong, or the file is damaged Path: " +
                      file,
                  message_of(e));
    }
    EXPECT_FALSE(b.is_attached());
    EXPECT_EQ(0u, b.attach_file(file, keyed));
}

// An encrypted file read without a key shows no header: the refusal says
// first that the key may be missing, then what else it may be.
TEST_F(SlabAllocAttach, EncryptedFileWithoutAKeyNamesTheMissingKeyFirst)
{
    std::string file = path("enc.tessel");
    Config keyed;
    keyed.encryption_key = key_a;
    {
        SlabAlloc a;
        EXPECT_EQ(0u, a.attach_file(file, keyed));
    }
    const std::string before = read_file_bytes(file);
    for (Config cfg : {read_only_config(nullptr), initiator_config(nullptr)}) {
        SlabAlloc alloc;
        try {
            alloc.attach_file(file, cfg);
            ADD_FAILURE() << "attached";
        }
        catch (const InvalidDatabase& e) {
            std::string message = message_of(e);
            EXPECT_EQ(message.find("Invalid mnemonic: the encryption key may be missing, or the file is not a "
                                   "Tessel file or is damaged. top_ref[0]: "),
                      0u)
                << message;
            EXPECT_EQ(file, e.get_path());
        }
        EXPECT_FALSE(alloc.is_attached());
        EXPECT_TRUE(before == read_file_bytes(file)) << "the file changed";
    }
}

TEST_F(SlabAllocAttach, UnencryptedFileWithAKeyFails)
{
    // As every database file, a page long: as an encrypted file it would hold
    // nothing but the first metadata block.
    write_file_bytes(path("plain.tessel"), image(make_header(0, 0, 0), page()));
    SlabAlloc alloc;
    Config keyed;
    keyed.encryption_key = key_a;
    try {
        alloc.attach_file(path("plain.tessel"), keyed);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("Attempt to open unencrypted file with encryption key"), e.what());
    }
}

// Writes `bytes` as the plain contents of an encrypted file.
void write_encrypted(const std::string& path, const std::string& bytes, const char* key)
{
    util::File f(path, util::File::access_ReadWrite, util::File::create_IfMissing);
    f.set_encryption_key(key);
    f.write(bytes.data(), bytes.size());
}

// The plain header of a file, read without any allocator.
Header read_header(const std::string& path, const char* key)
{
    util::File f(path);
    if (key)
        f.set_encryption_key(key);
    Header h;
    f.read(reinterpret_cast<char*>(&h), sizeof h);
    return h;
}

TEST_F(SlabAllocAttach, EncryptedStreamingFileIsConvertedAndSynced)
{
    // Encrypted files hold whole blocks, so the footer ends one.
    std::string file = path("enc.tessel");
    write_encrypted(file, streaming_image(24, 4096), key_a);
    Config initiator = initiator_config(key_a);
    {
        SlabAlloc alloc;
        EXPECT_EQ(24u, alloc.attach_file(file, initiator));
    }
    SlabAlloc alloc;
    Config read_only = read_only_config(key_a);
    EXPECT_EQ(24u, alloc.attach_file(file, read_only));
    Header h = read_header(file, key_a);
    EXPECT_EQ(1, h.m_flags);
    EXPECT_EQ(24u, h.m_top_ref[1]);
}

TEST_F(SlabAllocAttach, FailedFlushOfTheConvertedHeaderIsReported)
{
    // Writing the encrypted header block back lands past a file-size limit,
    // so the flush fails; the attach must say so rather than go on.
    // Encrypted files hold whole blocks, so the footer ends one.
    std::string file = path("enc.tessel");
    write_encrypted(file, streaming_image(24, 4096), key_a);
    Config initiator = initiator_config(key_a);

    SlabAlloc alloc;
    bool threw = false;
    {
        test::FileSizeLimit limit(4096); // the metadata block fits, the data block does not
        try {
            alloc.attach_file(file, initiator);
        }
        catch (const std::system_error&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(alloc.is_attached());
}

// A node's block that does not decrypt: every node a reference names was
// committed, so that is damage, never space not yet written. The translation
// cannot throw; it reads zeros and the allocator remembers, for whoever may
// refuse the file. Before, a block with a previous pair threw through the
// translation and ended the process, and one written once read as zeros.
TEST_F(SlabAllocAttach, NodeInABlockThatDoesNotDecryptIsRememberedForARefusal)
{
    const std::size_t node = 4096; // the second block, on every page size
    const std::int64_t data_at = util::data_pos_to_file_pos(std::int64_t(node));
    const std::int64_t entry_at = util::iv_entry_file_pos(std::int64_t(node));
    struct Case {
        const char* what;
        int writes;
        std::int64_t at; // -1: the whole data block zeroed
        char mask;
    };
    const Case cases[] = {
        {"none", 1, 0, 0},
        {"ciphertext byte, written once", 1, data_at + 100, 1},
        {"ciphertext byte, written twice", 2, data_at + 100, 1},
        {"block zeroed", 2, -1, 0},
        {"counter of the entry cleared", 1, entry_at, 1},
        {"tag of the entry", 2, entry_at + 10, 4},
    };
    std::string bytes = image(make_header(node, 0, 0), 3 * std::max<std::size_t>(page(), 4096));
    bytes.replace(node, 4, "AAAA"); // the marker the writers leave
    bytes[node + 7] = 1;            // a node of one element, so that it has bytes past its header
    bytes[node + 4] = 0x02;
    bytes[node + 8] = 42;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = path("enc.tessel");
        util::File::try_remove(file);
        for (int i = 0; i < c.writes; ++i)
            write_encrypted(file, bytes, key_a);
        {
            util::File f(file, util::File::access_ReadWrite);
            if (c.at < 0) {
                f.seek(data_at);
                f.write(std::string(util::block_size, '\0').data(), util::block_size);
            }
            else if (c.mask != 0) {
                char b;
                f.seek(c.at);
                f.read(&b, 1);
                b = char(b ^ c.mask);
                f.seek(c.at);
                f.write(&b, 1);
            }
        }
        const std::string before = read_file_bytes(file);
        bool damaged = c.mask != 0 || c.at < 0;

        SlabAlloc alloc;
        Config cfg = read_only_config(key_a);
        ASSERT_EQ(node, alloc.attach_file(file, cfg));
        const char* addr = alloc.translate(node);
        EXPECT_EQ(damaged, alloc.decryption_failed());
        EXPECT_EQ(damaged ? 0 : 42, addr[8]);
        try {
            alloc.throw_if_decryption_failed();
            EXPECT_FALSE(damaged);
        }
        catch (const InvalidDatabase& e) {
            EXPECT_TRUE(damaged);
            EXPECT_EQ("Tessel file decryption failed Path: " + file, message_of(e));
        }
        alloc.detach();
        EXPECT_TRUE(before == read_file_bytes(file)) << "the file changed";
    }
}

// The header, and a streaming file's footer, were written before anything
// names them: their blocks failing is damage, not a file to read as zeros.
TEST_F(SlabAllocAttach, HeaderOrFooterBlockThatDoesNotDecryptIsRefused)
{
    const std::size_t size = 2 * std::max<std::size_t>(page(), 4096);
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t damaged_block_at; // plain-data position
        const char* message;
    };
    // The first block failing may as well be a wrong key's doing; a later
    // one, the first decrypting with the key, is damage.
    const Case cases[] = {
        {"header", image(make_header(0, 0, 0), size), 0,
         "Tessel file decryption failed: the encryption key may be wrong, or the file is damaged"},
        {"streaming footer", streaming_image(24, size), size - 4096, "Tessel file decryption failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = path("enc.tessel");
        util::File::try_remove(file);
        write_encrypted(file, c.bytes, key_a);
        {
            // Written once: the block reads as never written.
            util::File f(file, util::File::access_ReadWrite);
            f.seek(util::data_pos_to_file_pos(std::int64_t(c.damaged_block_at)) + 5);
            f.write("x", 1);
        }
        const std::string before = read_file_bytes(file);
        for (Config cfg : {read_only_config(key_a), initiator_config(key_a)}) {
            SlabAlloc alloc;
            try {
                alloc.attach_file(file, cfg);
                ADD_FAILURE() << "attached";
            }
            catch (const InvalidDatabase& e) {
                EXPECT_EQ(std::string(c.message) + " Path: " + file, message_of(e));
            }
            EXPECT_FALSE(alloc.is_attached());
            EXPECT_TRUE(before == read_file_bytes(file)) << "the file changed";
        }
    }
}

// ---- round trip through a file in another process

const int64_t round_trip_values[] = {-1, 0, 42, int64_t(1) << 40, INT64_MIN};
constexpr std::size_t round_trip_leaf_size = 1000;

int64_t small_value(std::size_t i)
{
    return int64_t(i % 7);
}

int64_t medium_value(std::size_t i)
{
    return int64_t(i) * 3 - 1500;
}

// A database of a top node with references to three integer leaves of
// different widths, made in slab memory and written out whole in streaming
// form, padded so that the file size is a multiple of `file_size_unit`.
std::string make_round_trip_image(std::size_t file_size_unit)
{
    SlabAlloc alloc;
    alloc.attach_empty();
    Array top(alloc);
    top.create(Array::type_HasRefs);
    Array leaf(alloc);
    leaf.create(Array::type_Normal);
    for (int64_t v : round_trip_values)
        leaf.add(v);
    top.add(int64_t(leaf.get_ref()));
    for (auto value : {&small_value, &medium_value}) {
        leaf.create(Array::type_Normal);
        for (std::size_t i = 0; i < round_trip_leaf_size; ++i)
            leaf.add(value(i));
        top.add(int64_t(leaf.get_ref()));
    }

    std::ostringstream bytes;
    _impl::OutputStream out(bytes);
    Header header;
    SlabAlloc::init_streaming_header(&header, 9);
    out.write_bytes(reinterpret_cast<const char*>(&header), sizeof header);
    ref_type top_ref = top.write(out, true, false);
    std::size_t end = (out.get_pos() + sizeof(SlabAlloc::StreamingFooter) + file_size_unit - 1) / file_size_unit *
                      file_size_unit;
    std::string padding(end - sizeof(SlabAlloc::StreamingFooter) - out.get_pos(), '\0');
    out.write_bytes(padding.data(), padding.size());
    SlabAlloc::StreamingFooter footer{top_ref, SlabAlloc::footer_magic_cookie};
    out.write_bytes(reinterpret_cast<const char*>(&footer), sizeof footer);
    Array::destroy_deep(top.get_ref(), alloc);
    return bytes.str();
}

// Reads the database back; the first difference is returned, or "".
std::string check_round_trip(SlabAlloc& alloc, ref_type top_ref)
{
    Array top(alloc);
    top.init_from_ref(top_ref);
    if (top.size() != 3)
        return "top node has " + std::to_string(top.size()) + " elements";
    Array leaf(alloc);
    leaf.init_from_ref(top.get_as_ref(0).unchecked());
    if (leaf.size() != std::size(round_trip_values))
        return "first leaf has " + std::to_string(leaf.size()) + " elements";
    for (std::size_t i = 0; i < std::size(round_trip_values); ++i) {
        if (leaf.get(i) != round_trip_values[i])
            return "first leaf: value " + std::to_string(i) + " is " + std::to_string(leaf.get(i));
    }
    std::size_t n = 1;
    for (auto value : {&small_value, &medium_value}) {
        leaf.init_from_ref(top.get_as_ref(n++).unchecked());
        if (leaf.size() != round_trip_leaf_size)
            return "leaf has " + std::to_string(leaf.size()) + " elements";
        for (std::size_t i = 0; i < round_trip_leaf_size; ++i) {
            if (leaf.get(i) != value(i))
                return "value " + std::to_string(i) + " is " + std::to_string(leaf.get(i));
        }
    }
    return "";
}

constexpr int round_trip_child_ok = 42;

// Runs the reading half of a round trip in a fresh process: this test binary
// again, with the file and key named in the environment.
int read_in_new_process(const std::string& file, const char* key)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TESSEL_ATTACH_ROUND_TRIP_FILE", file.c_str(), 1);
        if (key)
            ::setenv("TESSEL_ATTACH_ROUND_TRIP_KEY", key, 1);
        // Only the exit status counts; the child's test report would be noise.
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, 1);
        ::execl("/proc/self/exe", "alloc_slab_attach_child",
                "--gtest_filter=SlabAllocRoundTripChild.ReadsTheDatabase", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SlabAllocRoundTripChild, ReadsTheDatabase)
{
    const char* file = std::getenv("TESSEL_ATTACH_ROUND_TRIP_FILE");
    if (!file)
        GTEST_SKIP() << "runs only as the reading process of a round trip";
    const char* key = std::getenv("TESSEL_ATTACH_ROUND_TRIP_KEY");

    // First as the file is, in streaming form; then writable, which converts
    // it; then once more from the converted file.
    Config read_only = read_only_config(key);
    Config writable;
    writable.encryption_key = key;
    const Config* configs[] = {&read_only, &writable, &read_only};
    for (const Config* cfg : configs) {
        SlabAlloc alloc;
        ref_type top_ref = alloc.attach_file(file, *cfg);
        EXPECT_EQ("", check_round_trip(alloc, top_ref));
    }
    // A distinct status, so that a child that ran no check cannot pass.
    std::_Exit(HasFailure() ? 1 : round_trip_child_ok);
}

class SlabAllocRoundTrip : public SlabAllocAttach, public ::testing::WithParamInterface<const char*> {};

TEST_P(SlabAllocRoundTrip, NodesWrittenHereReadBackInAnotherProcess)
{
    const char* key = GetParam();
    std::string file = path("round_trip.tessel");
    std::string bytes = make_round_trip_image(key ? 4096 : 8);
    if (key)
        write_encrypted(file, bytes, key);
    else
        write_file_bytes(file, bytes);
    EXPECT_EQ(round_trip_child_ok, read_in_new_process(file, key));

    // And this process reads what the other one converted.
    SlabAlloc alloc;
    Config cfg = read_only_config(key);
    ref_type top_ref = alloc.attach_file(file, cfg);
    EXPECT_EQ("", check_round_trip(alloc, top_ref));
    EXPECT_EQ(1, read_header(file, key).m_flags);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutKey, SlabAllocRoundTrip, ::testing::Values(nullptr, key_a),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.param ? "Encrypted" : "Plain";
                         });

} // namespace
} // namespace tessel
