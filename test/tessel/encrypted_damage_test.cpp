// Encrypted files damaged on disk: every open and every transaction either
// reads the values that were committed or refuses the file with
// "Tessel file decryption failed", where a read that may not throw reads
// null, marks the transaction and the next call that may throw refuses; a
// damaged block never reads as values, a refusal leaves the file as it was,
// and the process goes on.

#include <gtest/gtest.h>
#include <tessel/array_integer.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file_mapper.hpp>
#include "support/child_processes.hpp"
#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;

namespace {
namespace encrypted_damage {

constexpr size_t num_rows = 3000;
constexpr size_t string_col = 0;
constexpr size_t int_col = 1;

const char* test_key()
{
    static const std::string key = [] {
        std::string k(util::encryption_key_size, '\0');
        for (size_t i = 0; i < k.size(); ++i)
            k[i] = char(i * 7 + 3);
        return k;
    }();
    return key.data();
}

// What each row holds after `commits` commits of make_file: every commit
// changes another share of the rows, so that blocks have been written once,
// twice and more often.
std::string string_at(size_t row, int commits)
{
    int age = 1;
    if (commits >= 2 && row % 3 == 0)
        age = 2;
    if (commits >= 3 && row % 5 == 0)
        age = 3;
    std::string s = "row " + std::to_string(row) + " of commit " + std::to_string(age) + " ";
    s.append(200 + row % 150, char('a' + (row + size_t(age)) % 26));
    return s;
}

int64_t int_at(size_t row, int commits)
{
    return commits >= 3 && row % 7 == 0 ? int64_t(row) * 3 : int64_t(row) + 1000;
}

// The rows a session's write in a case changes, and to what.
bool written_in_case(size_t row)
{
    return row % 97 == 5;
}
std::string case_string(size_t row)
{
    return "written by the case " + std::to_string(row);
}

// An encrypted file of about a megabyte written by a session in three
// commits; also returns the file as it was after the second.
std::string make_file(const std::string& dir, std::string& older)
{
    std::string path = util::File::resolve("base", dir);
    test::NoHistory repl(path);
    SharedGroup sg(repl, SessionOptions(Durability::NoSync, test_key()));
    for (int commit = 1; commit <= 3; ++commit) {
        Group& group = sg.begin_write();
        TableRef t;
        if (commit == 1) {
            t = group.add_table("t");
            t->add_column(type_String, "s");
            t->add_column(type_Int, "n");
            t->add_empty_row(num_rows);
        }
        else {
            t = group.get_table("t");
        }
        for (size_t row = 0; row < num_rows; ++row) {
            if (commit == 1 || string_at(row, commit) != string_at(row, commit - 1))
                t->set_string(string_col, row, string_at(row, commit));
            if (commit == 1 || int_at(row, commit) != int_at(row, commit - 1))
                t->set_int(int_col, row, int_at(row, commit));
        }
        sg.commit();
        if (commit == 2)
            older = test::read_file_bytes(path);
    }
    return test::read_file_bytes(path);
}

// The first value that differs from what was committed, or empty. A value
// read as null (the empty string, 0, no rows) in a transaction marked
// damaged sets `read_null` instead: the node it lies in did not decrypt,
// and the transaction must refuse at its next call that may throw. Null
// reads are allowed only where the caller passes `read_null`.
std::string first_wrong_value(Group& group, bool case_wrote, bool* read_null = nullptr)
{
    TableRef t = group.get_table("t");
    if (!t)
        return "no table";
    auto wrong = [&](bool is_null, const std::string& what) {
        if (is_null && read_null && t->get_alloc().met_damage()) {
            *read_null = true;
            return std::string();
        }
        return what + (t->get_alloc().met_damage() ? " (marked)" : "");
    };
    if (t->size() != num_rows) {
        std::string w = wrong(t->size() == 0, "size " + std::to_string(t->size()));
        if (!w.empty())
            return w;
    }
    for (size_t row = 0; row < t->size(); ++row) {
        std::string want = case_wrote && written_in_case(row) ? case_string(row) : string_at(row, 3);
        StringData got = t->get_string(string_col, row);
        if (got != want) {
            std::string w = wrong(got.size() == 0, "row " + std::to_string(row) + " string of size " +
                                                       std::to_string(got.size()) + " \"" +
                                                       std::string(got.data(), std::min<size_t>(got.size(), 40)) + "\"");
            if (!w.empty())
                return w;
        }
        int64_t n = t->get_int(int_col, row);
        if (n != int_at(row, 3)) {
            std::string w = wrong(n == 0, "row " + std::to_string(row) + " int " + std::to_string(n));
            if (!w.empty())
                return w;
        }
    }
    // Searches, an aggregate and a sort: each reads the committed values, or
    // what it read short was marked.
    size_t strings_of_rows = num_rows;
    int64_t sum = 0;
    for (size_t row = 0; row < num_rows; ++row) {
        sum += int_at(row, 3);
        strings_of_rows -= case_wrote && written_in_case(row);
    }
    auto expect = [&](uint64_t got, uint64_t want, const char* what) {
        return got == want ? std::string() : wrong(got < want, std::string(what) + " " + std::to_string(got));
    };
    std::string w = expect(Query(*t).begins_with(string_col, "row ").count(), strings_of_rows, "strings begun");
    if (w.empty())
        w = expect(Query(*t).contains(string_col, " of commit ").count(), strings_of_rows, "strings containing");
    if (w.empty())
        w = expect(Query(*t).greater(int_col, int64_t(-1)).count(), num_rows, "ints counted");
    if (w.empty())
        w = expect(uint64_t(t->sum_int(int_col)), uint64_t(sum), "sum");
    if (w.empty()) {
        ViewDescriptorChain chain;
        chain.append_sort(SortDescriptor(*t, {{int_col}}));
        TableView sorted = Query(*t).find_all(chain);
        size_t in_order = sorted.size() > 0;
        for (size_t i = 1; i < sorted.size(); ++i)
            in_order += t->get_int(int_col, sorted.get_source_ndx(i - 1)) <= t->get_int(int_col, sorted.get_source_ndx(i));
        w = expect(in_order, num_rows, "sorted in order");
    }
    return w;
}

// A read transaction that read null from a block that did not decrypt: its
// owner is told, and so is its next call that may throw, which throws
// InvalidDatabase. Returns what happened instead.
std::string refuse_in_the_transaction(SharedGroup& sg, Group& group)
{
    if (!sg.met_damage())
        return "its owner was not told";
    group.get_table("t")->sum_int(int_col);
    return "a sum in it went on";
}

// counter_flip is the family of flips that hit a block's counter.
enum class Damage { flip, counter_flip, zero_block, older_block, zero_entry };
const char* damage_name(Damage d)
{
    switch (d) {
        case Damage::flip:
            return "byte flipped";
        case Damage::counter_flip:
            return "counter byte flipped";
        case Damage::zero_block:
            return "block zeroed";
        case Damage::zero_entry:
            return "entry zeroed";
        default:
            return "block of an older version";
    }
}

// Whether the byte is part of a block's current counter. No tag covers the
// counter: a changed one is caught only by the relation writes keep between
// an entry's two counters, which a counter moved on by exactly one step
// still satisfies; the block then decrypts with its first four bytes changed.
bool is_counter_byte(size_t pos)
{
    return pos % util::group_file_size < util::block_size && pos % util::metadata_entry_size < 4;
}

// The file offset of the entry of the data block at file offset `at`.
size_t entry_of_block(size_t at)
{
    size_t in_group = at % util::group_file_size;
    return at - in_group + (in_group / util::block_size - 1) * util::metadata_entry_size;
}

// Damages one place; returns where, or empty when the damage changed nothing.
std::string damage(std::string& bytes, const std::string& older, Damage d, std::mt19937_64& rng)
{
    const size_t bs = util::block_size;
    if (d == Damage::flip) {
        size_t pos = size_t(rng() % bytes.size());
        bytes[pos] = char(bytes[pos] ^ char(1 + rng() % 255));
        return (is_counter_byte(pos) ? "counter byte " : "byte ") + std::to_string(pos);
    }
    size_t block = size_t(rng() % (bytes.size() / bs));
    if (d == Damage::zero_entry) {
        // A zeroed entry would pass its block for one never written.
        size_t at = block * bs;
        if (at % util::group_file_size == 0)
            return "";
        const std::string zeros(util::metadata_entry_size, '\0');
        if (bytes.compare(entry_of_block(at), zeros.size(), zeros) == 0)
            return "";
        bytes.replace(entry_of_block(at), zeros.size(), zeros);
        return "entry of the block at " + std::to_string(at);
    }
    std::string replacement(bs, '\0');
    if (d == Damage::older_block) {
        if ((block + 1) * bs > older.size())
            return "";
        replacement = older.substr(block * bs, bs);
    }
    if (bytes.compare(block * bs, bs, replacement) == 0)
        return "";
    bytes.replace(block * bs, bs, replacement);
    return "block at " + std::to_string(block * bs);
}

// A governor that asks the reclaimer to drop every page it may.
struct DropEverything : util::PageReclaimGovernor {
    std::function<std::int64_t()> current_target_getter(std::uint64_t) override
    {
        return [] {
            return std::int64_t(0);
        };
    }
    void note_target(std::int64_t) override {}
};

// The page reclaimer drops every decrypted page it may, as its own thread
// would between the ticks here.
void reclaim_every_page()
{
    util::stop_page_reclaimer();
    static DropEverything governor;
    util::set_page_reclaim_governor(&governor);
    for (int tick = 0; tick < 200; ++tick)
        util::reclaim_pages_tick();
}

// The session-written file opened by Group(path, key) and by a session, and
// its compact copy in streaming form opened by Group(path, key); and the
// file read by Group(path, key), read only as the object store's immutable
// open makes one, then read again after the page reclaimer dropped what it
// may.
enum class Way { path, session, copy, reclaimed };
const char* way_name(Way w)
{
    switch (w) {
        case Way::path:
            return "Group(path, key)";
        case Way::reclaimed:
            return "Group(path, key), read again after the reclaimer";
        case Way::session:
            return "session";
        default:
            return "Group(path, key) of a compact copy";
    }
}

// Exit codes of a case's process.
enum Exit : int {
    read_true = 0,
    refused = 10,    // "Tessel file decryption failed", the file as before
    threw_other = 11,
    refused_changed = 12, // refused, but the file changed on the way
    wrong_value = 13,
    refused_other = 14, // InvalidDatabase with another message
    // A value read as null in a transaction marked damaged, which its next
    // call that may throw refused as undecryptable, the file as before.
    read_null_and_refused = 15,
};

// Whether a refusal left the file as it was: its bytes unchanged, and
// zeros after them where the commit had grown the file before it met the
// damage (space never written, which reads as such).
bool left_as_it_was(const std::string& path, const std::string& before)
{
    std::string now = test::read_file_bytes(path);
    return now.size() >= before.size() && now.compare(0, before.size(), before) == 0 &&
           std::all_of(now.begin() + std::ptrdiff_t(before.size()), now.end(), [](char c) { return c == 0; });
}

// In the child: opens the damaged file one way, reads every value, and in a
// session also writes, commits and reads again. Every step that refuses
// must leave the file as the step found it.
[[noreturn]] void run_case(Way way, const std::string& bytes, const std::string& dir)
{
    std::string path = util::File::resolve("case", dir);
    test::write_file_bytes(path, bytes);
    std::string before = bytes;
    auto fail = [](int code, const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        ::_exit(code);
    };
    // Once a value read as null, the next call that may throw must refuse.
    bool read_null = false;
    auto refusal_missed = [&](const char* call) {
        fail(wrong_value, std::string("read null in a transaction marked damaged, and ") + call + " went on");
    };
    try {
        if (way != Way::session) {
            Group group(path, test_key());
            std::string wrong = first_wrong_value(group, false, &read_null);
            if (!wrong.empty())
                fail(wrong_value, wrong);
            if (way == Way::reclaimed && !read_null) {
                reclaim_every_page();
                wrong = first_wrong_value(group, false, &read_null);
                if (!wrong.empty())
                    fail(wrong_value, "after the reclaimer: " + wrong);
            }
            if (read_null) {
                group.write_to_path(util::File::resolve("written", dir), test_key());
                refusal_missed("writing a copy");
            }
        }
        else {
            test::NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::Full, test_key()));
            Group& read = const_cast<Group&>(sg.begin_read());
            std::string wrong = first_wrong_value(read, false, &read_null);
            if (!wrong.empty())
                fail(wrong_value, wrong);
            before = test::read_file_bytes(path);
            if (read_null)
                fail(wrong_value, "read null in a transaction marked damaged, and " + refuse_in_the_transaction(sg, read));
            sg.end_read();
            TableRef t = sg.begin_write().get_table("t");
            auto write = [&] {
                for (size_t row = 0; row < num_rows; ++row) {
                    if (written_in_case(row))
                        t->set_string(string_col, row, case_string(row));
                }
            };
            write();
            try {
                sg.commit();
            }
            catch (const InvalidDatabase&) {
                // The transaction writes on after the refusal, and commits
                // again: refused as before, or through with what it wrote.
                if (!left_as_it_was(path, before))
                    fail(refused_changed, "the first refused commit changed the file");
                write();
                sg.commit();
            }
            before = test::read_file_bytes(path);
            Group& after = const_cast<Group&>(sg.begin_read());
            wrong = first_wrong_value(after, true, &read_null);
            if (!wrong.empty())
                fail(wrong_value, "after the commit: " + wrong);
            if (read_null)
                fail(wrong_value, "after the commit, read null in a transaction marked damaged, and " +
                                      refuse_in_the_transaction(sg, after));
            sg.end_read();
        }
    }
    catch (const InvalidDatabase& e) {
        std::string message = e.message();
        if (message.find("Tessel file decryption failed") != 0)
            fail(refused_other, "refused: " + message);
        if (!left_as_it_was(path, before))
            fail(refused_changed, "refused and changed the file: " + message);
        if (test::read_file_bytes(path).size() != before.size()) {
            // Grown: what was committed still reads, or refuses as before.
            try {
                Group group(path, test_key());
                std::string wrong = first_wrong_value(group, false);
                if (!wrong.empty())
                    fail(wrong_value, "after a refused commit grew the file: " + wrong);
            }
            catch (const InvalidDatabase& again) {
                if (std::string(again.message()).find("Tessel file decryption failed") != 0)
                    fail(refused_other, std::string("after a refused commit grew the file: ") + again.message());
            }
        }
        fail(read_null ? read_null_and_refused : refused, "refused: " + message);
    }
    catch (const std::exception& e) {
        fail(threw_other, std::string("threw ") + e.what());
    }
    ::_exit(read_true);
}

struct Outcome {
    int code; // an Exit, or -1 when the process ended otherwise
    std::string text;
};

// The case runs in `dir` when given, which then keeps the file it leaves.
Outcome run_in_child(Way way, const std::string& bytes, test::ChildProcesses& children,
                     const test::TempDir* keep_in = nullptr)
{
    test::TempDir own;
    const test::TempDir& dir = keep_in ? *keep_in : own;
    std::string err;
    int status = test::run_capturing_stderr(children, err, 1u << 16, [&] {
        ::alarm(20);
        disable_sync_to_disk();
        test::report_crashes();
        run_case(way, bytes, dir.path());
    });
    if (status == -1)
        return {-1, "pipe failed"};
    if (WIFEXITED(status) && WEXITSTATUS(status) <= read_null_and_refused)
        return {WEXITSTATUS(status), err.substr(0, err.find('\n'))};
    // The first lines say where it ended (terminate, a check, a signal).
    return {-1, test::describe_wait_status(status) + ": " + err.substr(0, 300)};
}

const char* outcome_name(int code)
{
    switch (code) {
        case read_true:
            return "read the committed values";
        case refused:
            return "refused as undecryptable, file unchanged";
        case threw_other:
            return "threw another error";
        case refused_changed:
            return "refused but changed the file";
        case wrong_value:
            return "read a wrong value";
        case refused_other:
            return "refused with another message";
        case read_null_and_refused:
            return "read null, then refused as undecryptable, file unchanged";
        default:
            return "ended the process";
    }
}


// The first wrong value of a read, or empty; a wrong value is acceptable
// only as null (the empty string or 0) in a transaction marked damaged.
std::string first_unmarked_wrong_value(const Group& group, bool& met_damage)
{
    met_damage = false;
    return first_wrong_value(const_cast<Group&>(group), false, &met_damage);
}

// In the child: a session reads the file whole, the page reclaimer drops the
// decrypted pages, one byte at `pos` changes on disk, and a new read
// transaction reads every value.
[[noreturn]] void run_reclaimed_case(size_t pos, const std::string& bytes, const std::string& dir)
{
    std::string path = util::File::resolve("case", dir);
    test::write_file_bytes(path, bytes);
    auto fail = [](int code, const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        ::_exit(code);
    };
    bool met_damage = false;
    try {
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::Full, test_key()));
        std::string wrong = first_unmarked_wrong_value(sg.begin_read(), met_damage);
        if (!wrong.empty() || met_damage)
            fail(threw_other, "undamaged: " + wrong);
        sg.end_read();

        // The reclaimer's own thread would tick between the ones here.
        util::stop_page_reclaimer();
        DropEverything governor;
        util::set_page_reclaim_governor(&governor);
        for (int tick = 0; tick < 200 && util::get_num_decrypted_pages() > 4; ++tick)
            util::reclaim_pages_tick();
        if (util::get_num_decrypted_pages() > 4)
            fail(threw_other, "the reclaimer left " + std::to_string(util::get_num_decrypted_pages()) + " pages");

        int fd = ::open(path.c_str(), O_RDWR);
        char c = 0;
        if (fd < 0 || ::pread(fd, &c, 1, off_t(pos)) != 1)
            fail(threw_other, "cannot read the byte to change");
        c = char(c ^ 0x5a);
        if (::pwrite(fd, &c, 1, off_t(pos)) != 1)
            fail(threw_other, "cannot change the byte");
        ::close(fd);

        Group* reading = &const_cast<Group&>(sg.begin_read());
        wrong = first_unmarked_wrong_value(*reading, met_damage);
        if (!wrong.empty())
            fail(wrong_value, wrong);
        if (met_damage) {
            // The transaction that read null refuses its next call that may
            // throw.
            fail(wrong_value, "read null in a transaction marked damaged, and " +
                                  refuse_in_the_transaction(sg, *reading));
        }
        sg.end_read();
    }
    catch (const InvalidDatabase& e) {
        fail(met_damage ? read_null_and_refused : refused, std::string("refused: ") + e.message());
    }
    catch (const std::exception& e) {
        fail(threw_other, std::string("threw ") + e.what());
    }
    ::_exit(read_true);
}

// In the child: a session reads the file whole, the page reclaimer drops the
// decrypted pages, one byte at `pos` changes on disk (none when pos is
// npos), and a write transaction changes strings without reading them first
// and commits. A refusal must leave the file as the commit found it.
[[noreturn]] void run_reclaimed_commit_case(size_t pos, const std::string& bytes, const std::string& dir)
{
    std::string path = util::File::resolve("case", dir);
    test::write_file_bytes(path, bytes);
    auto fail = [](int code, const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        ::_exit(code);
    };
    std::string before;
    try {
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::Full, test_key()));
        bool met_damage = false;
        std::string wrong = first_unmarked_wrong_value(sg.begin_read(), met_damage);
        if (!wrong.empty() || met_damage)
            fail(threw_other, "undamaged: " + wrong);
        sg.end_read();

        util::stop_page_reclaimer();
        DropEverything governor;
        util::set_page_reclaim_governor(&governor);
        for (int tick = 0; tick < 200 && util::get_num_decrypted_pages() > 4; ++tick)
            util::reclaim_pages_tick();
        if (util::get_num_decrypted_pages() > 4)
            fail(threw_other, "the reclaimer left " + std::to_string(util::get_num_decrypted_pages()) + " pages");

        if (pos != npos) {
            int fd = ::open(path.c_str(), O_RDWR);
            char c = 0;
            if (fd < 0 || ::pread(fd, &c, 1, off_t(pos)) != 1)
                fail(threw_other, "cannot read the byte to change");
            c = char(c ^ 0x10);
            if (::pwrite(fd, &c, 1, off_t(pos)) != 1)
                fail(threw_other, "cannot change the byte");
            ::close(fd);
        }
        before = test::read_file_bytes(path);

        TableRef t = sg.begin_write().get_table("t");
        for (size_t row = 0; row < num_rows; ++row) {
            if (written_in_case(row))
                t->set_string(string_col, row, case_string(row));
        }
        sg.commit();
    }
    catch (const InvalidDatabase& e) {
        std::string message = e.message();
        if (message.find("Tessel file decryption failed") != 0)
            fail(refused_other, "refused: " + message);
        if (before.empty() || !left_as_it_was(path, before))
            fail(refused_changed, "refused and changed the file: " + message);
        fail(refused, "refused: " + message);
    }
    catch (const std::exception& e) {
        fail(threw_other, std::string("threw ") + e.what());
    }
    ::_exit(read_true);
}

// What a power loss can leave in a block whose write it cut short, the
// entry and the data going to the disk in either order or in part.
enum class CutShort { first_data_not_entry, first_entry_data_in_part, later_data_not_entry };
const char* cut_short_name(CutShort c)
{
    switch (c) {
        case CutShort::first_data_not_entry:
            return "a first write's data, its entry not";
        case CutShort::first_entry_data_in_part:
            return "a first write's entry, part of its data";
        default:
            return "a later write's data, its entry not";
    }
}

// Leaves the data block at file offset `at` as the cut-short write left it.
void cut_short(std::string& bytes, size_t at, CutShort how, std::mt19937_64& rng)
{
    const size_t bs = util::block_size;
    for (size_t i = 0; i < bs; ++i)
        bytes[at + i] = char(rng());
    util::IVEntry entry{};
    switch (how) {
        case CutShort::first_data_not_entry:
            break;
        case CutShort::first_entry_data_in_part:
            std::fill(bytes.begin() + std::ptrdiff_t(at + bs / 2), bytes.begin() + std::ptrdiff_t(at + bs), '\0');
            entry.iv1 = 1;
            for (auto& b : entry.hmac1)
                b = std::uint8_t(rng());
            break;
        case CutShort::later_data_not_entry:
            entry.iv1 = 7;
            entry.iv2 = 6;
            for (size_t i = 0; i < sizeof entry.hmac1; ++i) {
                entry.hmac1[i] = std::uint8_t(rng());
                entry.hmac2[i] = std::uint8_t(rng());
            }
            break;
    }
    bytes.replace(entry_of_block(at), sizeof entry, reinterpret_cast<const char*>(&entry), sizeof entry);
}

// The strings of the rows after `commits` of the power-loss case's commits,
// each of which makes a third of the rows longer, so that the commits write
// into the free space of the file and grow it.
std::string grown_string(size_t row, int commits)
{
    int last = 0;
    for (int c = 1; c <= commits; ++c) {
        if (row % 3 == size_t(c - 1))
            last = c;
    }
    if (last == 0)
        return string_at(row, 3);
    return "grown by commit " + std::to_string(last) + " " + std::string(300 + row % 200, char('A' + row % 26));
}

std::string first_wrong_grown_value(const Group& group, int commits)
{
    TableRef t = const_cast<Group&>(group).get_table("t");
    if (!t || t->size() != num_rows)
        return "no table of all rows";
    for (size_t row = 0; row < num_rows; ++row) {
        if (t->get_string(string_col, row) != grown_string(row, commits))
            return "row " + std::to_string(row) + " string";
        if (t->get_int(int_col, row) != int_at(row, 3))
            return "row " + std::to_string(row) + " int";
    }
    return t->get_alloc().met_damage() ? "marked" : "";
}

} // namespace encrypted_damage
} // namespace

TEST(EncryptedDamageFuzz, EveryOpenAndTransactionReadsTheCommittedValuesOrRefuses)
{
    using namespace encrypted_damage;
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    test::TempDir dir;
    std::string older;
    const std::string base = make_file(dir.path(), older);
    ASSERT_GT(base.size(), 900'000u);
    std::string copy_path = util::File::resolve("copy", dir.path());
    Group(util::File::resolve("base", dir.path()), test_key()).write_to_path(copy_path, test_key());
    const std::string copy = test::read_file_bytes(copy_path);
    // The session's reader notes started the page reclaimer; a child forked
    // beside its thread could inherit the mapping mutex locked.
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());

    test::ChildProcesses children;
    for (Way way : {Way::path, Way::session, Way::copy, Way::reclaimed}) {
        Outcome out = run_in_child(way, way == Way::copy ? copy : base, children);
        ASSERT_EQ(out.code, read_true) << "undamaged, " << way_name(way) << ": " << out.text;
    }

    // Each place damaged every way, so the ways compare on the same blocks.
    auto deadline = test::fuzz_deadline(4.0);
    size_t places = 0;
    std::map<std::tuple<Damage, Way, int>, size_t> counts;
    std::map<std::string, std::string> firsts; // an unwanted outcome -> its first case
    while (std::chrono::steady_clock::now() < deadline) {
        ++places;
        uint64_t place_seed = rng();
        for (Damage d : {Damage::flip, Damage::zero_block, Damage::older_block, Damage::zero_entry}) {
            for (Way way : {Way::path, Way::session, Way::copy, Way::reclaimed}) {
                // The copy has no older version.
                std::mt19937_64 place_rng(place_seed);
                std::string bytes = way == Way::copy ? copy : base;
                std::string where = damage(bytes, way == Way::copy ? std::string() : older, d, place_rng);
                if (where.empty())
                    continue;
                Outcome out = run_in_child(way, bytes, children);
                Damage family = where.find("counter") == 0 ? Damage::counter_flip : d;
                ++counts[{family, way, out.code}];
                // A block of an older version that still authenticates as the
                // block's previous contents reads as those: the cipher has no
                // notion of freshness, so only the check's relations can see
                // it. Nor can it see every changed counter.
                bool unauthenticated = family == Damage::older_block || family == Damage::counter_flip;
                bool wanted = out.code == read_true || out.code == refused || out.code == read_null_and_refused ||
                              (unauthenticated && (out.code == wrong_value || out.code == refused_other));
                if (!wanted) {
                    std::string key = std::string(damage_name(family)) + ", " + outcome_name(out.code);
                    if (!firsts.count(key))
                        firsts[key] = std::string(way_name(way)) + ", " + where + ": " + out.text;
                }
            }
        }
    }
    std::ostringstream report;
    report << "seed " << seed << ": " << places << " places, " << base.size() << " bytes, the copy " << copy.size()
           << "\n";
    for (auto& [k, count] : counts) {
        report << "  " << damage_name(std::get<0>(k)) << ", " << way_name(std::get<1>(k)) << ": " << count << " x "
               << outcome_name(std::get<2>(k)) << "\n";
    }
    for (auto& [k, first] : firsts)
        report << "  UNWANTED " << k << "; first: " << first << "\n";
    std::fprintf(stderr, "%s", report.str().c_str());
    EXPECT_TRUE(firsts.empty()) << "seed " << seed << "\n" << report.str();
}

// Damage the fuzz met, kept: the block that holds the string column's root
// does not decrypt, by a byte of it flipped, by the block zeroed, or by the
// metadata block of its group zeroed. The root then reads as no node, a
// column of no rows beside one of all of them, and the table's check of its
// columns refused the file for that instead of for the block. (The integer
// column's root shares its block with nodes the open reads first.)
TEST(EncryptedDamage, KeptCasesOfAColumnsRootThatDoesNotDecryptAreRefusedAsUndecryptable)
{
    using namespace encrypted_damage;
    test::TempDir dir;
    std::string older;
    const std::string base = make_file(dir.path(), older);
    const std::string base_path = util::File::resolve("base", dir.path());
    const std::string copy_path = util::File::resolve("copy", dir.path());
    Group(base_path, test_key()).write_to_path(copy_path, test_key());
    const std::string copy = test::read_file_bytes(copy_path);
    // Where the root lies in the file, past the metadata blocks.
    auto root_in_file = [](const std::string& path) {
        Group group(path, test_key());
        size_t ref = group.get_table("t")->get_column_base(string_col).get_ref();
        return ref / util::group_data_size * util::group_file_size + util::block_size + ref % util::group_data_size;
    };
    const size_t root_in_base = root_in_file(base_path);
    const size_t root_in_copy = root_in_file(copy_path);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());

    const size_t bs = util::block_size;
    const std::vector<std::pair<const char*, std::function<void(std::string&, size_t)>>> damages = {
        {"a byte of its header flipped", [](std::string& bytes, size_t at) { bytes[at] = char(bytes[at] ^ 0x10); }},
        {"its block zeroed",
         [&](std::string& bytes, size_t at) { bytes.replace(at - at % bs, bs, std::string(bs, '\0')); }},
        {"the metadata block of its group zeroed",
         [&](std::string& bytes, size_t at) {
             bytes.replace(at - at % util::group_file_size, bs, std::string(bs, '\0'));
         }},
    };
    test::ChildProcesses children;
    for (Way way : {Way::path, Way::session, Way::copy}) {
        for (auto& [name, damage] : damages) {
            std::string bytes = way == Way::copy ? copy : base;
            damage(bytes, way == Way::copy ? root_in_copy : root_in_base);
            Outcome out = run_in_child(way, bytes, children);
            EXPECT_TRUE(out.code == refused || out.code == read_null_and_refused)
                << way_name(way) << ", " << name << ": " << outcome_name(out.code) << "; " << out.text;
        }
    }
}

// The blocks a commit writes into were read from the file when it was
// opened, or before the page reclaimer dropped them, and one of them was
// damaged since: the commit never encrypts the zeros such a block reads as
// over what the file holds. It refuses as undecryptable and leaves the file
// as it was (also when a read met the block first and read null), or it
// went through and a fresh open reads what it committed.
TEST(EncryptedDamage, ACommitNeverWritesOverABlockThatDidNotDecrypt)
{
    using namespace encrypted_damage;
    test::TempDir dir;
    std::string older;
    const std::string base = make_file(dir.path(), older);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    test::ChildProcesses children;

    // The blocks the case's commit writes, from a run on the undamaged file.
    test::TempDir dry;
    ASSERT_EQ(run_in_child(Way::session, base, children, &dry).code, read_true);
    const std::string after = test::read_file_bytes(util::File::resolve("case", dry.path()));
    const size_t bs = util::block_size;
    std::vector<size_t> written;
    for (size_t at = 0; at + bs <= base.size(); at += bs) {
        if (base.compare(at, bs, after, at, bs) != 0)
            written.push_back(at);
    }
    ASSERT_GT(written.size(), 10u);

    std::map<std::string, size_t> outcomes;
    std::vector<std::string> unwanted;
    for (size_t at : written) {
        std::string bytes = base;
        size_t pos = at + bs / 2;
        while (is_counter_byte(pos))
            ++pos;
        bytes[pos] = char(bytes[pos] ^ 0x10);
        test::TempDir case_dir;
        Outcome out = run_in_child(Way::session, bytes, children, &case_dir);
        std::string outcome = outcome_name(out.code);
        if (out.code == read_true) {
            // Through: a fresh process reads what was committed.
            std::string path = util::File::resolve("case", case_dir.path());
            std::string reread = test::in_fresh_process([&]() -> std::string {
                try {
                    Group group(path, test_key());
                    return first_wrong_value(group, true);
                }
                catch (const InvalidDatabase& e) {
                    return std::string("refused: ") + e.message();
                }
            });
            outcome = reread.empty() ? "committed, read by a fresh open" : "committed, then " + reread.substr(0, 60);
        }
        ++outcomes[outcome];
        if (out.code != refused && out.code != read_null_and_refused && outcome != "committed, read by a fresh open")
            unwanted.push_back("block at " + std::to_string(at) + ": " + outcome + "; " + out.text);
    }
    std::ostringstream report;
    report << written.size() << " blocks the commit writes into:\n";
    for (auto& [outcome, count] : outcomes)
        report << "  " << count << " x " << outcome << "\n";
    std::fprintf(stderr, "%s", report.str().c_str());
    for (const std::string& u : unwanted)
        ADD_FAILURE() << u;
}

// The values of an encrypted file whose decrypted pages the page reclaimer
// dropped, read again after one byte of one block changed on disk: each
// reads as committed, or the transaction refuses, or it reads as null and
// the transaction's next call that may throw refuses. Every data block in
// turn, in a process of its own.
TEST(EncryptedDamage, ReadsAfterTheReclaimerDroppedPagesNeverTakeAFailedBlockForValues)
{
    using namespace encrypted_damage;
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    test::TempDir dir;
    std::string older;
    const std::string base = make_file(dir.path(), older);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());

    // Metadata blocks hold the counters and tags: the fuzz above covers them.
    std::vector<size_t> data_blocks;
    for (size_t start = 0; start + util::block_size <= base.size(); start += util::block_size) {
        if (start % util::group_file_size != 0)
            data_blocks.push_back(start);
    }
    std::shuffle(data_blocks.begin(), data_blocks.end(), rng);

    test::ChildProcesses children;
    std::map<int, size_t> counts;
    std::map<int, std::string> firsts; // an unwanted outcome -> its first case
    size_t blocks = 0;
    auto deadline = test::fuzz_deadline(5.0);
    for (size_t start : data_blocks) {
        if (blocks >= 24 && std::chrono::steady_clock::now() > deadline)
            break;
        ++blocks;
        size_t pos = start + size_t(rng() % util::block_size);
        test::TempDir case_dir;
        std::string err;
        int status = test::run_capturing_stderr(children, err, 1u << 16, [&] {
            ::alarm(20);
            disable_sync_to_disk();
            test::report_crashes();
            run_reclaimed_case(pos, base, case_dir.path());
        });
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ++counts[code];
        if (code != read_true && code != refused && code != read_null_and_refused && !firsts.count(code))
            firsts[code] = "byte " + std::to_string(pos) + ": " + test::describe_wait_status(status) + ": " +
                           err.substr(0, 300);
    }
    std::ostringstream report;
    report << "seed " << seed << ", " << blocks << " blocks:";
    for (auto& [code, count] : counts) {
        report << " " << count << " x "
               << (code == read_null_and_refused ? "read null, then refused" : outcome_name(code)) << ";";
    }
    for (auto& [code, first] : firsts)
        report << "\n  UNWANTED, first: " << first;
    std::fprintf(stderr, "%s\n", report.str().c_str());
    EXPECT_TRUE(firsts.empty()) << report.str();
    // Most blocks the reads use were dropped and meet the damage.
    EXPECT_GT(counts[refused] + counts[read_null_and_refused], 0u) << report.str();
}

// A session reads the file whole, the page reclaimer drops what it
// decrypted, one byte of a block the next commit writes goes bad on disk,
// and the commit changes strings it never read. Blocks written only once,
// which hold live rows beside the free space the commit writes into, read
// as never written, and the commit encrypted their zeros anew over the
// rows. Every such commit refuses as undecryptable and leaves the file as
// it was; or it goes through (a block of nothing live, written anew whole;
// damage it does not write over) and a fresh open reads what was
// committed, or meets the damage as it was.
TEST(EncryptedDamage, ACommitAfterTheReclaimerDroppedPagesNeverWritesABlockThatDidNotDecryptAnew)
{
    using namespace encrypted_damage;
    test::TempDir dir;
    std::string older;
    const std::string base = make_file(dir.path(), older);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    test::ChildProcesses children;
    auto run = [&](size_t pos, const test::TempDir& case_dir) {
        std::string err;
        int status = test::run_capturing_stderr(children, err, 1u << 16, [&] {
            ::alarm(20);
            disable_sync_to_disk();
            test::report_crashes();
            run_reclaimed_commit_case(pos, base, case_dir.path());
        });
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return Outcome{code, code == -1 ? test::describe_wait_status(status) + ": " + err.substr(0, 300)
                                        : err.substr(0, err.find('\n'))};
    };

    test::TempDir dry;
    ASSERT_EQ(run(npos, dry).code, read_true);
    const std::string after = test::read_file_bytes(util::File::resolve("case", dry.path()));
    const size_t bs = util::block_size;
    std::vector<size_t> written;
    for (size_t at = 0; at + bs <= base.size(); at += bs) {
        if (base.compare(at, bs, after, at, bs) != 0)
            written.push_back(at);
    }
    ASSERT_GT(written.size(), 10u);

    std::map<std::string, size_t> outcomes;
    std::vector<std::string> unwanted;
    for (size_t at : written) {
        test::TempDir case_dir;
        Outcome out = run(at + bs / 2, case_dir);
        std::string outcome = outcome_name(out.code);
        bool wanted = out.code == refused;
        if (out.code == read_true) {
            // Through: a fresh open reads what was committed, or, where the
            // commit left the damage as it found it (an entry of a block the
            // session had read before the byte went bad), still meets it.
            std::string path = util::File::resolve("case", case_dir.path());
            std::string reread = test::in_fresh_process([&]() -> std::string {
                try {
                    Group group(path, test_key());
                    bool read_null = false;
                    std::string wrong = first_wrong_value(group, true, &read_null);
                    return wrong.empty() && read_null ? "read null where marked" : wrong;
                }
                catch (const InvalidDatabase& e) {
                    return std::string("refused: ") + e.message();
                }
            });
            bool damage_kept = test::read_file_bytes(path).compare(at + bs / 2, 1, base, at + bs / 2, 1) != 0;
            if (reread.empty()) {
                outcome = "committed, read by a fresh open";
                wanted = true;
            }
            else if (damage_kept && (reread == "read null where marked" ||
                                     reread.find("refused: Tessel file decryption failed") == 0)) {
                outcome = "committed beside the damage, which a fresh open meets";
                wanted = true;
            }
            else {
                outcome = "committed, then " + reread.substr(0, 60);
            }
        }
        ++outcomes[outcome];
        if (!wanted)
            unwanted.push_back("block at " + std::to_string(at) + ": " + outcome + "; " + out.text);
    }
    std::ostringstream report;
    report << written.size() << " blocks the commit writes into:\n";
    for (auto& [outcome, count] : outcomes)
        report << "  " << count << " x " << outcome << "\n";
    std::fprintf(stderr, "%s", report.str().c_str());
    for (const std::string& u : unwanted)
        ADD_FAILURE() << u;
    EXPECT_GT(outcomes["refused as undecryptable, file unchanged"], 0u) << report.str();
}

// Every block of a clean file that nothing live lies in (free space, space
// past the logical size) left as a power loss leaves a write cut short:
// sessions read the file whole, commit three times into that space and
// past it, and a fresh open reads what they committed. Such a block holds
// nothing a snapshot reads, and is written anew whole.
TEST(EncryptedDamage, WritesAPowerLossCutShortNeverMakeACleanFileUnreadableOrUnwritable)
{
    using namespace encrypted_damage;
    test::TempDir dir;
    std::string older;
    const std::string base = make_file(dir.path(), older);
    const std::string base_path = util::File::resolve("base", dir.path());
    const size_t bs = util::block_size;
    // Where the blocks lie that no snapshot reads a byte of.
    std::vector<size_t> unread;
    {
        Group group(base_path, test_key());
        const Array& top = group.get_top_array();
        ArrayInteger positions(group.get_alloc()), lengths(group.get_alloc());
        positions.init_from_ref(top.get_as_ref(3).unchecked());
        lengths.init_from_ref(top.get_as_ref(4).unchecked());
        std::vector<std::pair<size_t, size_t>> free_space;
        for (size_t i = 0; i < positions.size(); ++i) {
            size_t ref = size_t(positions.get(i)), end = ref + size_t(lengths.get(i));
            if (!free_space.empty() && free_space.back().second == ref)
                free_space.back().second = end;
            else
                free_space.emplace_back(ref, end);
        }
        free_space.emplace_back(size_t(uint64_t(top.get(2)) >> 1), ~size_t(0));
        size_t data_size = size_t(util::encrypted_size_to_data_size(int64_t(base.size())));
        for (size_t pos = 0; pos + bs <= data_size; pos += bs) {
            for (auto& [ref, end] : free_space) {
                if (ref <= pos && pos + bs <= end)
                    unread.push_back(size_t(util::data_pos_to_file_pos(int64_t(pos))));
            }
        }
    }
    ASSERT_GT(unread.size(), 4u);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());

    test::ChildProcesses children;
    std::mt19937_64 rng(17);
    for (CutShort how : {CutShort::first_data_not_entry, CutShort::first_entry_data_in_part,
                         CutShort::later_data_not_entry}) {
        SCOPED_TRACE(cut_short_name(how));
        std::string bytes = base;
        for (size_t at : unread)
            cut_short(bytes, at, how, rng);
        test::TempDir case_dir;
        std::string path = util::File::resolve("case", case_dir.path());
        test::write_file_bytes(path, bytes);
        std::string err;
        int status = test::run_capturing_stderr(children, err, 1u << 16, [&] {
            ::alarm(20);
            disable_sync_to_disk();
            test::report_crashes();
            int code = read_true;
            try {
                test::NoHistory repl(path);
                SharedGroup sg(repl, SessionOptions(Durability::Full, test_key()));
                if (!first_wrong_grown_value(sg.begin_read(), 0).empty())
                    code = wrong_value;
                sg.end_read();
                for (int commit = 1; commit <= 3 && code == read_true; ++commit) {
                    TableRef t = sg.begin_write().get_table("t");
                    for (size_t row = size_t(commit - 1); row < num_rows; row += 3)
                        t->set_string(string_col, row, grown_string(row, commit));
                    sg.commit();
                }
            }
            catch (const InvalidDatabase& e) {
                std::fprintf(stderr, "%s\n", e.what());
                code = refused_other;
            }
            catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                code = threw_other;
            }
            ::_exit(code);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == read_true)
            << test::describe_wait_status(status) << ": " << err.substr(0, 300);
        std::string reread = test::in_fresh_process([&]() -> std::string {
            try {
                Group group(path, test_key());
                return first_wrong_grown_value(group, 3);
            }
            catch (const InvalidDatabase& e) {
                return std::string("refused: ") + e.message();
            }
        });
        EXPECT_EQ(reread, "");
        // The commits wrote into the blocks the power loss left.
        const std::string now = test::read_file_bytes(path);
        size_t rewritten = size_t(std::count_if(unread.begin(), unread.end(), [&](size_t at) {
            return now.compare(at, bs, bytes, at, bs) != 0;
        }));
        EXPECT_GT(rewritten, 0u);
    }
}

// A read-only Group(path, key), as the object store's immutable open makes
// one, reads every value; the page reclaimer then drops every page it may;
// the group reads every value again through the accessors it holds. It is a
// reader of the file for as long as it stays open, so what it read stays.
TEST(EncryptedDamage, AReadOnlyGroupReadsOnAfterTheReclaimerDroppedWhatItMay)
{
    using namespace encrypted_damage;
    test::TempDir dir;
    std::string older;
    make_file(dir.path(), older);
    const std::string path = util::File::resolve("base", dir.path());
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    std::string out = test::in_fresh_process([&]() -> std::string {
        Group group(path, test_key());
        std::string wrong = first_wrong_value(group, false);
        if (!wrong.empty())
            return "before: " + wrong;
        reclaim_every_page();
        wrong = first_wrong_value(group, false);
        if (!wrong.empty())
            return "after: " + wrong;
        return group.get_alloc().met_damage() ? "marked" : "";
    });
    EXPECT_EQ(out, "");
}
