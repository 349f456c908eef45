// Healthy work is never refused: another process (another thread, for an
// encrypted file) commits random changes of every kind while an app holds
// every kind of live accessor, each with a notifier, and after every commit
// refreshes or waits for the commit's notification. Every read the app makes
// is the read of a fresh session at the same version, every change set a
// notifier delivers takes its previous read to its new one, and an accessor
// dies only with its object. Lanes add what apps do besides: writes of the
// app's own, cancelled or committed, from its callbacks too; two notifiers
// on one list; and writer processes that are killed or close while others
// take their place.

#include <impl/collection_change_builder.hpp>
#include <impl/tessel_coordinator.hpp>
#include <list.hpp>
#include <object_accessor.hpp>
#include <object_schema.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <util/run_loop.hpp>

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/fork_gate.hpp>

#include <support/child_processes.hpp>
#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel::healthy_refresh {
namespace {

using P = PropertyType;

// Columns of "object" and of "target", in schema order.
enum { c_id, c_value, c_name, c_data, c_link, c_list, c_ints, c_strings };
enum { t_id, t_value };

Schema schema()
{
    return Schema{
        ObjectSchema("object",
                     {
                         {"id", P::Int},
                         {"value", P::Int},
                         {"name", P::String | P::Nullable},
                         {"data", P::Data | P::Nullable},
                         {"link", P::Object | P::Nullable, "target"},
                         {"list", P::Object | P::Array, "target"},
                         {"ints", P::Int | P::Array},
                         {"strings", P::String | P::Array},
                     }),
        ObjectSchema("target", {{"id", P::Int}, {"value", P::Int}}),
    };
}

enum class Durability { Full, SyncingDisabled, MemoryOnly, Encrypted, EncryptedSyncingDisabled };

const char* name_of(Durability d)
{
    switch (d) {
        case Durability::Full:
            return "Full";
        case Durability::SyncingDisabled:
            return "SyncingDisabled";
        case Durability::MemoryOnly:
            return "MemoryOnly";
        case Durability::Encrypted:
            return "Encrypted";
        case Durability::EncryptedSyncingDisabled:
            return "EncryptedSyncingDisabled";
    }
    return "?";
}

bool writer_syncs(Durability d)
{
    return d != Durability::SyncingDisabled && d != Durability::EncryptedSyncingDisabled;
}

Tessel::Config make_config(const std::string& path, Durability d)
{
    Tessel::Config config;
    config.path = path;
    config.schema = schema();
    config.schema_version = 1;
    config.in_memory = d == Durability::MemoryOnly;
    if (d == Durability::Encrypted || d == Durability::EncryptedSyncingDisabled) {
        config.encryption_key.resize(64);
        for (size_t i = 0; i < 64; ++i)
            config.encryption_key[i] = char(i * 7 + 3);
    }
    return config;
}

TableRef objects_of(Group& g)
{
    return ObjectStore::table_for_object_type(g, "object");
}

TableRef targets_of(Group& g)
{
    return ObjectStore::table_for_object_type(g, "target");
}

// A big value is compared by its size and a sample of its bytes: reading
// all of it at every check would be most of the loop's time.
std::string describe_binary(BinaryData d)
{
    if (d.is_null())
        return "null";
    std::string s = std::to_string(d.size()) + ":";
    uint64_t h = 1469598103934665603ull;
    size_t step = d.size() > 4096 ? 509 : 1;
    for (size_t i = 0; i < d.size(); i += step)
        h = (h ^ uint8_t(d.data()[i])) * 1099511628211ull;
    if (d.size())
        h = (h ^ uint8_t(d.data()[d.size() - 1])) * 1099511628211ull;
    return s + std::to_string(h);
}

// Everything one object holds, its links by the targets' ids.
std::string describe_object(Table& t, size_t r)
{
    std::string s = std::to_string(t.get_int(c_value, r));
    s += t.is_null(c_name, r) ? "|null" : "|'" + std::string(t.get_string(c_name, r));
    s += "|" + describe_binary(t.get_binary(c_data, r));
    size_t link = t.get_link(c_link, r);
    s += "|>" + (link == npos ? std::string("-") : std::to_string(t.get_link_target(c_link)->get_int(t_id, link)));
    s += "|L";
    ConstLinkViewRef lv = t.get_linklist(c_list, r);
    const Table& target = lv->get_target_table();
    for (size_t i = 0; i < lv->size(); ++i)
        s += " " + std::to_string(target.get_int(t_id, lv->get_target_row_index(i)));
    s += "|I";
    TableRef ints = t.get_subtable(c_ints, r);
    for (size_t i = 0; i < ints->size(); ++i)
        s += " " + std::to_string(ints->get_int(0, i));
    s += "|S";
    TableRef strings = t.get_subtable(c_strings, r);
    for (size_t i = 0; i < strings->size(); ++i)
        s += " '" + std::string(strings->get_string(0, i));
    return s;
}

// One element of a collection as read: the object's (or target's) id, what
// it sorts by and all it holds. A value of a list of values has no id.
struct Elem {
    int64_t key = 0;
    int64_t order = 0;
    std::string repr;
    bool operator==(const Elem& o) const
    {
        return key == o.key && order == o.order && repr == o.repr;
    }
    bool operator<(const Elem& o) const
    {
        return std::tie(key, order, repr) < std::tie(o.key, o.order, o.repr);
    }
};
using State = std::vector<Elem>;

Elem object_elem(Table& t, size_t r)
{
    return {t.get_int(c_id, r), t.get_int(c_value, r), describe_object(t, r)};
}

Elem target_elem(Table& t, size_t r)
{
    int64_t value = t.get_int(t_value, r);
    return {t.get_int(t_id, r), value, std::to_string(value)};
}

std::string show(const State& s)
{
    std::string out = "[";
    for (size_t i = 0; i < s.size() && i < 12; ++i)
        out += (i ? ", " : "") + std::to_string(s[i].key) + ":" + s[i].repr.substr(0, 60);
    if (s.size() > 12)
        out += ", ... (" + std::to_string(s.size()) + ")";
    return out + "]";
}

std::string show(const IndexSet& set)
{
    std::string out = "{";
    for (auto& range : set)
        out += " " + std::to_string(range.first) + "-" + std::to_string(range.second);
    return out + " }";
}

std::string show(const CollectionChangeSet& c)
{
    std::string out = "deleted " + show(c.deletions) + ", inserted " + show(c.insertions) + ", modified " +
                      show(c.modifications) + " (now " + show(c.modifications_new) + "), moved {";
    for (auto& m : c.moves)
        out += " " + std::to_string(m.from) + ">" + std::to_string(m.to);
    return out + " }";
}

// Whether the change set takes `before` to `after`: what was neither deleted
// nor modified is there in the same order and holds what it held, and each
// move names the element it moved. Empty when it does. A list's position
// modified may hold another element (a set, a swap), a moved one too: the
// move follows the slot, whatever a set or a swap put in it; a result's is
// the same object changed.
std::string apply_changes(const State& before, const State& after, const CollectionChangeSet& c, bool keyed,
                          bool positional)
{
    std::vector<size_t> kept;
    for (size_t i = 0; i < before.size(); ++i) {
        if (!c.deletions.contains(i))
            kept.push_back(i);
    }
    if (kept.size() + c.deletions.count() != before.size())
        return "a deletion past the previous read's end";
    if (kept.size() + c.insertions.count() != after.size())
        return "the previous read's " + std::to_string(before.size()) + " elements less " +
               std::to_string(c.deletions.count()) + " deleted and " + std::to_string(c.insertions.count()) +
               " inserted make " + std::to_string(kept.size() + c.insertions.count()) + ", not " +
               std::to_string(after.size());
    size_t k = 0;
    for (size_t j = 0; j < after.size(); ++j) {
        if (c.insertions.contains(j))
            continue;
        const Elem& old = before[kept[k++]];
        bool modified = c.modifications_new.contains(j);
        if (keyed && !(positional && modified) && old.key != after[j].key)
            return "element " + std::to_string(j) + " is object " + std::to_string(after[j].key) +
                   ", where the change set leaves object " + std::to_string(old.key);
        if (!modified && !(old == after[j]))
            return "element " + std::to_string(j) + " changed unreported: " + old.repr + " -> " + after[j].repr;
    }
    for (const auto& m : c.moves) {
        if (!c.deletions.contains(m.from) || !c.insertions.contains(m.to))
            return "a move not among the deletions and insertions";
        if (m.from >= before.size() || m.to >= after.size())
            return "a move from " + std::to_string(m.from) + " to " + std::to_string(m.to) + " past the reads";
        bool refilled = positional && c.modifications_new.contains(m.to);
        if (keyed && !refilled && before[m.from].key != after[m.to].key)
            return "a move from " + std::to_string(m.from) + " to " + std::to_string(m.to) +
                   " of another object";
    }
    return {};
}

// ---------------------------------------------------------------------------
// The writer: a forked process with a session of its own, which commits when
// the app asks and says when it is done.

// cmd_run: commit without waiting to be asked, a pause of up to 2 ms
// between commits, until the next command, which is answered after the
// commit in progress.
enum Command : char { cmd_commit = 'w', cmd_round = 'c', cmd_run = 'r', cmd_quit = 'q' };

struct Pipe {
    int read_fd = -1;
    int write_fd = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_fd = fds[0];
            write_fd = fds[1];
        }
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (read_fd >= 0)
            ::close(read_fd);
        read_fd = -1;
    }
    void close_write()
    {
        if (write_fd >= 0)
            ::close(write_fd);
        write_fd = -1;
    }
};

bool write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// False at the end of the pipe, or when nothing came within `timeout_ms`.
bool read_all(int fd, void* data, size_t size, int timeout_ms)
{
    char* p = static_cast<char*>(data);
    while (size) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// A writer that died leaves a pipe whose write would end the test's
// process; the write fails instead while one of these lives.
class SigpipeIgnored {
public:
    SigpipeIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &m_old);
    }
    ~SigpipeIgnored()
    {
        ::sigaction(SIGPIPE, &m_old, nullptr);
    }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction m_old {};
};

// A reply: empty when done, else what went wrong.
void reply(int fd, const std::string& error)
{
    uint32_t size = uint32_t(error.size());
    write_all(fd, &size, sizeof size);
    write_all(fd, error.data(), size);
}

// What the writer made of the rarer kinds of change.
struct WriterCounts {
    uint64_t big_values = 0;
    uint64_t large_commits = 0;
    uint64_t object_deletions = 0;
    uint64_t target_removals = 0;
    uint64_t table_clears = 0;
};

struct WriterOptions {
    Durability durability;
    uint64_t seed;
    // Objects whose ids are below it are never deleted.
    int64_t kept_objects = 0;
    // Big values, large commits and clearing whole tables.
    bool rare_kinds = true;
    // A writer launched after another takes ids past these and past those
    // the file holds: ids seen once name one object for good.
    int64_t first_object_id = 0;
    int64_t first_target_id = 0;
};

class Writer {
public:
    Writer(const Tessel::Config& config, const WriterOptions& options)
        : m_config(config)
        , m_options(options)
        , m_rng(options.seed * 31 + 7)
    {
    }

    void open()
    {
        m_tessel = Tessel::get_shared_tessel(m_config);
        Group& g = m_tessel->read_group();
        m_next_object = std::max({m_next_object, m_options.first_object_id, next_id(*objects_of(g), c_id)});
        m_next_target = std::max({m_next_target, m_options.first_target_id, next_id(*targets_of(g), t_id)});
    }
    // Only the writer has the file open by now, but for a file in memory,
    // which cannot be compacted.
    std::string compact()
    {
        if (m_config.in_memory)
            return {};
        m_tessel->close();
        m_tessel.reset();
        _impl::TesselCoordinator::clear_all_caches();
        Tessel::Config config = m_config;
        config.cache = false;
        auto t = Tessel::get_shared_tessel(config);
        bool done = t->compact();
        t->close();
        t.reset();
        _impl::TesselCoordinator::clear_all_caches();
        open();
        return done ? std::string() : "compaction refused: another session had the file open";
    }

    void commit()
    {
        m_tessel->begin_transaction();
        Group& g = m_tessel->read_group();
        TableRef o = objects_of(g);
        TableRef t = targets_of(g);
        if (m_next_object == 0) {
            for (int i = 0; i < 8; ++i)
                add_target(*t);
            for (int64_t i = 0; i < std::max<int64_t>(m_options.kept_objects, 0) + 20; ++i)
                add_object(*o, *t);
        }
        else if (m_options.rare_kinds && o->size() > 1000) {
            // After a large commit, most of what it added goes.
            for (size_t i = 0, n = o->size() * 9 / 10; i < n; ++i)
                delete_object(*o, pick(o->size()));
        }
        else if (m_options.rare_kinds && chance(400)) {
            // Past the commit's staging memory: several megabytes of new nodes.
            ++counts.large_commits;
            std::string blob(3000, 'x');
            for (int i = 0; i < 3000; ++i) {
                size_t r = add_object(*o, *t);
                blob[0] = char('a' + i % 26);
                o->set_binary(c_data, r, BinaryData(blob));
            }
        }
        else {
            for (int n = 1 + int(pick(8)); n > 0; --n)
                change(*o, *t);
        }
        m_tessel->commit_transaction();
    }

    void close()
    {
        m_tessel->close();
        m_tessel.reset();
    }

    WriterCounts counts;

private:
    Tessel::Config m_config;
    WriterOptions m_options;
    std::mt19937_64 m_rng;
    std::shared_ptr<Tessel> m_tessel;
    int64_t m_next_object = 0;
    int64_t m_next_target = 0;

    static int64_t next_id(Table& t, size_t column)
    {
        int64_t next = 0;
        for (size_t r = 0; r < t.size(); ++r)
            next = std::max(next, t.get_int(column, r) + 1);
        return next;
    }

    size_t pick(size_t n)
    {
        return size_t(m_rng() % n);
    }
    bool chance(unsigned one_in)
    {
        return m_rng() % one_in == 0;
    }
    std::string word()
    {
        std::string s(1 + pick(12), 'a');
        for (char& c : s)
            c = char('a' + pick(26));
        return s;
    }

    void add_target(Table& t)
    {
        size_t r = t.add_empty_row();
        t.set_int(t_id, r, m_next_target++);
        t.set_int(t_value, r, int64_t(pick(100)));
    }

    size_t add_object(Table& o, Table& t)
    {
        size_t r = o.add_empty_row();
        o.set_int(c_id, r, m_next_object++);
        o.set_int(c_value, r, int64_t(pick(1000)));
        if (chance(2))
            o.set_string(c_name, r, word());
        if (t.size() && chance(2))
            o.set_link(c_link, r, pick(t.size()));
        for (size_t i = 0, n = t.size() ? pick(4) : 0; i < n; ++i)
            o.get_linklist_mutable(c_list, r)->add(pick(t.size()));
        TableRef ints = o.get_subtable(c_ints, r);
        for (size_t i = 0, n = pick(5); i < n; ++i)
            ints->set_int(0, ints->add_empty_row(), int64_t(pick(50)));
        return r;
    }

    void delete_object(Table& o, size_t r)
    {
        if (o.get_int(c_id, r) < m_options.kept_objects)
            return;
        ++counts.object_deletions;
        o.move_last_over(r);
    }

    void change_list(Table& o, Table& t, size_t r)
    {
        LinkViewRef lv = o.get_linklist_mutable(c_list, r);
        size_t n = lv->size();
        switch (pick(7)) {
            case 0:
                if (t.size())
                    lv->insert(pick(n + 1), pick(t.size()));
                break;
            case 1:
                if (n && t.size())
                    lv->set(pick(n), pick(t.size()));
                break;
            case 2:
                if (n)
                    lv->move(pick(n), pick(n));
                break;
            case 3:
                if (n)
                    lv->swap(pick(n), pick(n));
                break;
            case 4:
                if (n)
                    lv->remove(pick(n));
                break;
            case 5:
                if (chance(4))
                    lv->clear();
                break;
            default:
                if (t.size())
                    lv->add(pick(t.size()));
                break;
        }
    }

    template <class Set>
    void change_values(TableRef values, Set set)
    {
        size_t n = values->size();
        switch (pick(7)) {
            case 0: {
                size_t at = pick(n + 1);
                values->insert_empty_row(at);
                set(*values, at);
                break;
            }
            case 1:
                if (n)
                    set(*values, pick(n));
                break;
            case 2:
                if (n)
                    values->remove(pick(n));
                break;
            case 3:
                if (n)
                    values->swap_rows(pick(n), pick(n));
                break;
            case 4:
                if (n)
                    values->move_row(pick(n), pick(n));
                break;
            case 5:
                if (chance(4))
                    values->clear();
                break;
            default:
                set(*values, values->add_empty_row());
                break;
        }
    }

    void change(Table& o, Table& t)
    {
        size_t n = o.size();
        switch (pick(16)) {
            case 0:
            case 1:
                add_object(o, t);
                return;
            case 2:
                if (n)
                    delete_object(o, pick(n));
                return;
            case 3:
                add_target(t);
                return;
            case 4:
                // Links to it go, from link columns and from lists.
                if (t.size() > 1) {
                    ++counts.target_removals;
                    t.move_last_over(pick(t.size()));
                }
                return;
            case 5:
                if (t.size())
                    t.set_int(t_value, pick(t.size()), int64_t(pick(100)));
                return;
            default:
                break;
        }
        if (!n) {
            add_object(o, t);
            return;
        }
        size_t r = pick(n);
        // Objects kept are those an app holds lists of: a third of the
        // changes go to them.
        if (m_options.kept_objects > 0 && chance(3)) {
            int64_t id = int64_t(pick(size_t(m_options.kept_objects)));
            for (size_t i = 0; i < n; ++i) {
                if (o.get_int(c_id, i) == id)
                    r = i;
            }
        }
        switch (pick(10)) {
            case 0:
                o.set_int(c_value, r, int64_t(pick(1000)));
                break;
            case 1:
                if (chance(3))
                    o.set_null(c_name, r);
                else
                    o.set_string(c_name, r, word());
                break;
            case 2: {
                size_t size = pick(3000);
                if (m_options.rare_kinds && chance(150)) {
                    ++counts.big_values;
                    size = Table::max_binary_size - pick(1000);
                }
                if (chance(5)) {
                    o.set_null(c_data, r);
                    break;
                }
                std::string data(size, char('a' + pick(26)));
                for (size_t i = 0; i < size; i += 1 + pick(4096))
                    data[i] = char(pick(256));
                o.set_binary(c_data, r, BinaryData(data));
                break;
            }
            case 3:
                if (t.size() && !chance(4))
                    o.set_link(c_link, r, pick(t.size()));
                else
                    o.nullify_link(c_link, r);
                break;
            case 4:
            case 5:
                change_list(o, t, r);
                break;
            case 6:
            case 7:
            case 8:
                change_values(o.get_subtable(c_ints, r), [&](Table& v, size_t row) {
                    v.set_int(0, row, int64_t(pick(50)));
                });
                break;
            default:
                change_values(o.get_subtable(c_strings, r), [&](Table& v, size_t row) {
                    v.set_string(0, row, word());
                });
                break;
        }
        if (m_options.rare_kinds && m_options.kept_objects == 0 && chance(3000)) {
            ++counts.table_clears;
            o.clear();
        }
    }
};

// The writer's loop: commits, compacts or ends at each command and replies.
// It ends with the pipe's other end. A process of its own, or a thread of
// the app's process for an encrypted file, which only one process may share.
bool run_writer(const Tessel::Config& config, const WriterOptions& options, int command_fd, int reply_fd)
{
    try {
        Writer writer(config, options);
        writer.open();
        reply(reply_fd, {});
        for (;;) {
            char command;
            if (!read_all(command_fd, &command, 1, -1))
                return true;
            std::string error;
            if (command == cmd_run) {
                std::mt19937_64 rng(options.seed);
                pollfd pfd{command_fd, POLLIN, 0};
                while (::poll(&pfd, 1, int(rng() % 3)) == 0)
                    writer.commit();
                continue;
            }
            if (command == cmd_commit)
                writer.commit();
            else if (command == cmd_round)
                error = writer.compact();
            else {
                writer.close();
                reply(reply_fd, {});
                write_all(reply_fd, &writer.counts, sizeof writer.counts);
                return true;
            }
            reply(reply_fd, error);
        }
    }
    catch (const std::exception& e) {
        reply(reply_fd, std::string("the writer failed: ") + e.what());
    }
    return false;
}

// ---------------------------------------------------------------------------
// The app: its handle, what it holds, and the checks of each read.

// What an accessor the app holds reads.
enum class Kind {
    Objects,
    ObjectsAbove500,
    ObjectsByValue,
    Targets,
    Links,
    // Results of a list of links: sorted by the targets' values, and those
    // of value above 50 in the list's order.
    LinksByValue,
    LinksAbove50,
    Ints,
    Strings,
    OneObject,
};

// One accessor the app holds and its notifier: what each delivery showed.
struct Watched {
    Kind kind;
    std::string what;
    bool keyed = true;
    bool positional = false;
    // The object a List, an Object or the Results of a List belong to; -1
    // for Results of a table.
    int64_t holder = -1;
    std::function<State()> read;
    std::function<bool()> valid;
    State last;
    bool delivered = false;
    NotificationToken token;
    // A second watch of a list that another one's replacement replaces.
    bool extra = false;
};

struct Figures {
    uint64_t commits = 0;
    uint64_t refreshes = 0;
    uint64_t notified_advances = 0;
    uint64_t reads_compared = 0;
    uint64_t notifier_calls = 0;
    uint64_t accessors_replaced = 0;
    uint64_t rounds = 0;
    uint64_t waits_after_refresh = 0;
    uint64_t waits_after_notification = 0;
    uint64_t refusals = 0;
    // Deliveries whose change set was checked against the reads around it.
    uint64_t change_sets_checked = 0;
    // Writers killed, writers that closed, and writers launched after the
    // first.
    uint64_t kills = 0;
    uint64_t closes = 0;
    uint64_t writers = 0;
    uint64_t last_version = 0;
    // The app's own writes: committed and cancelled, outside callbacks and
    // from inside them.
    uint64_t app_commits = 0;
    uint64_t app_cancels = 0;
    uint64_t callback_writes = 0;
    WriterCounts writer;
};

// What the app does besides reading.
struct AppWork {
    // Writes of its own between the writer's commits, a third cancelled.
    bool writes = false;
    // Callbacks that now and then begin a write, and commit or cancel it.
    bool writing_callbacks = false;
    // A second callback on a list's notifier, and a second notifier on the
    // list.
    bool two_callbacks = false;
};

enum class Holds { Everything, ThreePrimitiveLists };

class App {
public:
    App(const Tessel::Config& config, Holds holds, uint64_t seed, Figures& figures, AppWork work = {})
        : m_config(config)
        , m_holds(holds)
        , m_work(work)
        , m_rng(seed)
        , m_figures(figures)
    {
    }

    // What went wrong, first thing first; empty while all holds.
    std::vector<std::string> failures;
    // Past every id a fresh session has shown.
    int64_t next_object_id = 0;
    int64_t next_target_id = 0;

    uint64_t version()
    {
        return m_tessel ? m_tessel->current_transaction_version().version : 0;
    }

    void open()
    {
        m_tessel = Tessel::get_shared_tessel(m_config);
        m_tessel->read_group();
        hold();
    }

    void close()
    {
        m_watched.clear();
        m_results.clear();
        m_lists.clear();
        m_objects.clear();
        m_tessel->close();
        m_tessel.reset();
    }

    // After the writer's commit: refresh(), or else the run loop until the
    // commit's notification advanced the handle to it; then every check.
    bool advance_and_check(bool by_refresh)
    {
        if (by_refresh) {
            ++m_figures.refreshes;
            try {
                m_tessel->refresh();
            }
            catch (const std::exception& e) {
                ++m_figures.refusals;
                fail(std::string("refresh() refused healthy work: ") + e.what());
                return false;
            }
        }
        else {
            ++m_figures.notified_advances;
            if (!wait_for_the_commit())
                return false;
        }
        if (!wait_for_notifiers(by_refresh))
            return false;
        compare_with_fresh_session();
        if (!failures.empty())
            return false;
        replace_dead_accessors();
        return failures.empty();
    }

    // A write of the app's own, committed or cancelled; its changes go to
    // the objects the app holds lists of, as an app's edits would.
    void write(bool commit)
    {
        try {
            m_tessel->begin_transaction();
            change_something();
            if (commit) {
                m_tessel->commit_transaction();
                ++m_figures.app_commits;
            }
            else {
                m_tessel->cancel_transaction();
                ++m_figures.app_cancels;
            }
        }
        catch (const std::exception& e) {
            ++m_figures.refusals;
            fail(std::string("the app's write was refused: ") + e.what());
            if (m_tessel->is_in_transaction())
                m_tessel->cancel_transaction();
        }
    }

    // Between the writer's commits: a write of the app's own after every
    // third, of which every third is cancelled.
    void maybe_write()
    {
        if (!m_work.writes || ++m_steps % 3 != 0)
            return;
        write(m_steps % 9 != 0);
    }

private:
    Tessel::Config m_config;
    Holds m_holds;
    AppWork m_work;
    // A callback's write delivers to callbacks again; they do not write.
    bool m_in_callback_write = false;
    uint64_t m_steps = 0;
    std::mt19937_64 m_rng;
    Figures& m_figures;
    std::shared_ptr<Tessel> m_tessel;
    std::list<Watched> m_watched;
    std::list<Results> m_results;
    std::list<List> m_lists;
    std::list<Object> m_objects;
    // Accessors to hold again once there are objects.
    std::vector<Kind> m_wanted;

    void fail(std::string what)
    {
        failures.push_back(std::move(what));
    }

    void change_something()
    {
        Table& o = objects();
        if (!o.size())
            return;
        size_t r = size_t(m_rng() % o.size());
        // Objects whose lists the app holds first.
        if (!m_watched.empty() && m_rng() % 2) {
            auto it = m_watched.begin();
            std::advance(it, m_rng() % m_watched.size());
            size_t held = it->holder >= 0 ? row_of(o, it->holder) : npos;
            if (held != npos)
                r = held;
        }
        Table& t = *targets_of(m_tessel->read_group());
        switch (m_rng() % 6) {
            case 0:
                o.set_int(c_value, r, int64_t(m_rng() % 1000));
                break;
            case 1: {
                TableRef ints = o.get_subtable(c_ints, r);
                size_t at = size_t(m_rng() % (ints->size() + 1));
                ints->insert_empty_row(at);
                ints->set_int(0, at, int64_t(m_rng() % 50));
                break;
            }
            case 2: {
                TableRef ints = o.get_subtable(c_ints, r);
                if (ints->size())
                    ints->remove(size_t(m_rng() % ints->size()));
                break;
            }
            case 3: {
                LinkViewRef lv = o.get_linklist_mutable(c_list, r);
                if (t.size())
                    lv->insert(size_t(m_rng() % (lv->size() + 1)), size_t(m_rng() % t.size()));
                break;
            }
            case 4: {
                LinkViewRef lv = o.get_linklist_mutable(c_list, r);
                if (lv->size())
                    lv->remove(size_t(m_rng() % lv->size()));
                break;
            }
            default:
                if (t.size())
                    t.set_int(t_value, size_t(m_rng() % t.size()), int64_t(m_rng() % 100));
                break;
        }
    }

    Table& objects()
    {
        return *objects_of(m_tessel->read_group());
    }

    size_t row_of(Table& t, int64_t id)
    {
        for (size_t r = 0; r < t.size(); ++r) {
            if (t.get_int(c_id, r) == id)
                return r;
        }
        return npos;
    }

    void watch(Watched w, const std::function<NotificationToken(CollectionChangeCallback)>& add)
    {
        m_watched.push_back(std::move(w));
        Watched* p = &m_watched.back();
        p->token = add([this, p](const CollectionChangeSet& changes, std::exception_ptr error) {
            ++m_figures.notifier_calls;
            if (error) {
                try {
                    std::rethrow_exception(error);
                }
                catch (const std::exception& e) {
                    fail(p->what + ": the notifier failed: " + e.what());
                }
                return;
            }
            State now = p->read();
            if (p->delivered) {
                ++m_figures.change_sets_checked;
                std::string why = apply_changes(p->last, now, changes, p->keyed, p->positional);
                if (!why.empty())
                    fail(p->what + " at version " + std::to_string(version()) + (p->valid() ? "" : " (invalid)") +
                         ": the change set does not take the previous read to this one: " + why + "\n  before " +
                         show(p->last) + "\n  after  " + show(now) + "\n  changes " + show(changes));
            }
            p->last = std::move(now);
            p->delivered = true;
            if (m_work.writing_callbacks && !m_in_callback_write && !m_tessel->is_in_transaction() &&
                m_rng() % 16 == 0) {
                m_in_callback_write = true;
                ++m_figures.callback_writes;
                write(m_rng() % 3 != 0);
                m_in_callback_write = false;
            }
        });
    }

    void hold_results(Kind kind, std::string what, Results r, int64_t holder = -1)
    {
        m_results.push_back(std::move(r));
        Results* p = &m_results.back();
        Watched w;
        w.kind = kind;
        w.what = std::move(what);
        w.holder = holder;
        bool by_target = kind == Kind::Targets || kind == Kind::LinksByValue || kind == Kind::LinksAbove50;
        w.read = [p, by_target] {
            State s;
            if (!p->is_valid())
                return s;
            for (size_t i = 0, n = p->size(); i < n; ++i) {
                Row row = p->get<Row>(i);
                s.push_back(by_target ? target_elem(*row.get_table(), row.get_index())
                                      : object_elem(*row.get_table(), row.get_index()));
            }
            return s;
        };
        w.valid = [p] {
            return p->is_valid();
        };
        watch(std::move(w), [p](CollectionChangeCallback cb) {
            return p->add_notification_callback(std::move(cb));
        });
    }

    // A list of `column` of the object at `row`. With two callbacks, the
    // list gets a second callback on its notifier, and a copy of the List
    // that has a notifier of its own.
    void hold_list(size_t column, size_t row)
    {
        Table& o = objects();
        m_lists.emplace_back(m_tessel, o, column, row);
        List* p = &m_lists.back();
        int64_t holder = o.get_int(c_id, row);
        watch_list(p, column, holder, "");
        if (m_work.two_callbacks && column != c_strings) {
            watch_list(p, column, holder, " (its second callback)");
            m_lists.push_back(*p);
            watch_list(&m_lists.back(), column, holder, " (a copy's notifier)");
        }
        if (column == c_list) {
            std::string of = " of the list of links of object " + std::to_string(holder);
            hold_results(Kind::LinksByValue, "the results by value" + of, p->sort({{"value", false}}), holder);
            Table& t = *targets_of(m_tessel->read_group());
            hold_results(Kind::LinksAbove50, "the results above 50" + of,
                         p->filter(Query(t).greater(t_value, int64_t(50))), holder);
        }
    }

    void watch_list(List* p, size_t column, int64_t holder, const char* which)
    {
        Watched w;
        w.kind = column == c_list ? Kind::Links : column == c_ints ? Kind::Ints : Kind::Strings;
        w.holder = holder;
        w.what = std::string(column == c_list ? "the list of links" : column == c_ints ? "the list of ints"
                                                                                       : "the list of strings") +
                 " of object " + std::to_string(w.holder) + which;
        w.keyed = column == c_list;
        w.positional = true;
        w.extra = *which != 0;
        w.read = [p, column] {
            State s;
            if (!p->is_valid())
                return s;
            for (size_t i = 0, n = p->size(); i < n; ++i) {
                if (column == c_list) {
                    Row row = p->get<Row>(i);
                    s.push_back(target_elem(*row.get_table(), row.get_index()));
                }
                else if (column == c_ints) {
                    int64_t v = p->get<int64_t>(i);
                    s.push_back({0, v, std::to_string(v)});
                }
                else {
                    s.push_back({0, 0, std::string(p->get<StringData>(i))});
                }
            }
            return s;
        };
        w.valid = [p] {
            return p->is_valid();
        };
        watch(std::move(w), [p](CollectionChangeCallback cb) {
            return p->add_notification_callback(std::move(cb));
        });
    }

    void hold_object(size_t row)
    {
        Table& o = objects();
        m_objects.emplace_back(m_tessel, *m_tessel->schema().find("object"), Row(&o, row));
        Object* p = &m_objects.back();
        Watched w;
        w.kind = Kind::OneObject;
        w.holder = o.get_int(c_id, row);
        w.what = "object " + std::to_string(w.holder);
        w.read = [p] {
            State s;
            if (p->is_valid())
                s.push_back(object_elem(*p->row().get_table(), p->row().get_index()));
            return s;
        };
        w.valid = [p] {
            return p->is_valid();
        };
        watch(std::move(w), [p](CollectionChangeCallback cb) {
            return p->add_notification_callback(std::move(cb));
        });
    }

    size_t random_row()
    {
        size_t n = objects().size();
        return n ? size_t(m_rng() % n) : npos;
    }

    void hold()
    {
        Table& o = objects();
        if (m_holds == Holds::ThreePrimitiveLists) {
            for (int64_t id = 0; id < 3; ++id) {
                size_t r = row_of(o, id);
                if (r == npos) {
                    fail("object " + std::to_string(id) + " is missing");
                    return;
                }
                hold_list(c_ints, r);
            }
            return;
        }
        hold_results(Kind::Objects, "the objects", Results(m_tessel, o));
        hold_results(Kind::ObjectsAbove500, "the objects of value above 500",
                     Results(m_tessel, Query(o).greater(c_value, int64_t(500))));
        hold_results(Kind::ObjectsByValue, "the objects by value", Results(m_tessel, o).sort({{"value", false}}));
        hold_results(Kind::Targets, "the targets", Results(m_tessel, *targets_of(m_tessel->read_group())));
        m_wanted = {Kind::Links, Kind::Links, Kind::Ints, Kind::Ints, Kind::Ints, Kind::Strings, Kind::OneObject,
                    Kind::OneObject};
        replace_dead_accessors();
    }

    // A refusal met on the way reaches the notifiers' callbacks: the event
    // loop has no caller to throw to.
    bool wait_for_the_commit()
    {
        uint64_t latest = m_tessel->shared_group()->latest_snapshot_version();
        auto loop = util::RunLoop::current();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (failures.empty() && m_tessel->current_transaction_version().version < latest) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("no notification advanced the handle to the commit in 30 s");
                return false;
            }
            try {
                loop->run_once(std::chrono::milliseconds(5));
            }
            catch (const std::exception& e) {
                ++m_figures.refusals;
                fail(std::string("the run loop's advance refused healthy work: ") + e.what());
            }
        }
        return failures.empty();
    }

    // Notifiers have delivered up to the version read once refresh()
    // returned; the run loop is run only should one lag, as an app waits.
    bool wait_for_notifiers(bool after_refresh)
    {
        auto caught_up = [&] {
            for (Watched& w : m_watched) {
                if (!w.delivered || !(w.last == w.read()))
                    return false;
            }
            return true;
        };
        auto loop = util::RunLoop::current();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (failures.empty() && !caught_up())
            ++(after_refresh ? m_figures.waits_after_refresh : m_figures.waits_after_notification);
        while (failures.empty() && !caught_up()) {
            if (std::chrono::steady_clock::now() > deadline) {
                for (Watched& w : m_watched) {
                    if (!w.delivered)
                        fail(w.what + ": no notification in 30 s");
                    else if (!(w.last == w.read()))
                        fail(w.what + ": the last notification left " + show(w.last) + ", where it reads " +
                             show(w.read()));
                }
                return false;
            }
            loop->run_once(std::chrono::milliseconds(5));
        }
        return failures.empty();
    }

    void compare_with_fresh_session()
    {
        VersionID version = m_tessel->current_transaction_version();
        std::unique_ptr<Replication> history;
        std::unique_ptr<SharedGroup> session;
        std::unique_ptr<Group> unused;
        Tessel::open_with_config(m_config, history, session, unused, nullptr);
        Group& g = const_cast<Group&>(session->begin_read(version));
        Table& o = *objects_of(g);
        Table& t = *targets_of(g);
        State all, above, targets;
        std::map<int64_t, size_t> rows;
        for (size_t r = 0; r < o.size(); ++r) {
            all.push_back(object_elem(o, r));
            if (all.back().order > 500)
                above.push_back(all.back());
            rows[all.back().key] = r;
        }
        for (size_t r = 0; r < t.size(); ++r)
            targets.push_back(target_elem(t, r));
        for (const Elem& e : all)
            next_object_id = std::max(next_object_id, e.key + 1);
        for (const Elem& e : targets)
            next_target_id = std::max(next_target_id, e.key + 1);

        // Ties keep no order of their own: the values descend and the
        // elements are those expected.
        auto compare_sorted = [&](const Watched& w, State& mine, State& expected) {
            for (size_t i = 1; i < mine.size(); ++i) {
                if (mine[i - 1].order < mine[i].order)
                    fail(w.what + ": value " + std::to_string(mine[i].order) + " after " +
                         std::to_string(mine[i - 1].order));
            }
            std::sort(expected.begin(), expected.end());
            std::sort(mine.begin(), mine.end());
        };
        for (Watched& w : m_watched) {
            ++m_figures.reads_compared;
            State mine = w.read();
            State expected;
            bool of_a_list = w.kind == Kind::LinksByValue || w.kind == Kind::LinksAbove50;
            size_t r = npos;
            if (w.holder < 0) {
                if (!w.valid()) {
                    fail(w.what + ": invalid, though its table stays");
                    continue;
                }
            }
            else {
                auto found = rows.find(w.holder);
                // The results of a list that went hold nothing, valid or not.
                if (found == rows.end() && !of_a_list) {
                    if (w.valid())
                        fail(w.what + ": still valid after its object was deleted");
                    continue;
                }
                if (found != rows.end() && !w.valid()) {
                    fail(w.what + ": invalid while its object lives");
                    continue;
                }
                if (found != rows.end())
                    r = found->second;
            }
            auto list_targets = [&] {
                State s;
                if (r == npos)
                    return s;
                ConstLinkViewRef lv = o.get_linklist(c_list, r);
                for (size_t i = 0; i < lv->size(); ++i)
                    s.push_back(target_elem(t, lv->get_target_row_index(i)));
                return s;
            };
            switch (w.kind) {
                case Kind::Objects:
                    expected = all;
                    break;
                case Kind::ObjectsAbove500:
                    expected = above;
                    break;
                case Kind::ObjectsByValue:
                    expected = all;
                    compare_sorted(w, mine, expected);
                    break;
                case Kind::Targets:
                    expected = targets;
                    break;
                case Kind::Links:
                    expected = list_targets();
                    break;
                case Kind::LinksByValue:
                    expected = list_targets();
                    compare_sorted(w, mine, expected);
                    break;
                case Kind::LinksAbove50:
                    for (Elem& e : list_targets()) {
                        if (e.order > 50)
                            expected.push_back(e);
                    }
                    break;
                case Kind::Ints: {
                    TableRef v = o.get_subtable(c_ints, r);
                    for (size_t i = 0; i < v->size(); ++i)
                        expected.push_back({0, v->get_int(0, i), std::to_string(v->get_int(0, i))});
                    break;
                }
                case Kind::Strings: {
                    TableRef v = o.get_subtable(c_strings, r);
                    for (size_t i = 0; i < v->size(); ++i)
                        expected.push_back({0, 0, std::string(v->get_string(0, i))});
                    break;
                }
                case Kind::OneObject:
                    expected.push_back(object_elem(o, r));
                    break;
            }
            if (!(mine == expected))
                fail(w.what + " at version " + std::to_string(version.version) + " reads " + show(mine) +
                     ", a fresh session " + show(expected));
        }
        session->end_read();
    }

    // An accessor whose object went is dropped, with the results of a list
    // of links, and another object's taken. The accessors themselves stay
    // behind, invalid, as an app's would.
    void replace_dead_accessors()
    {
        if (m_holds != Holds::Everything)
            return;
        std::vector<Kind>& wanted = m_wanted;
        std::vector<int64_t> gone;
        for (auto it = m_watched.begin(); it != m_watched.end();) {
            bool of_a_list = it->kind == Kind::LinksByValue || it->kind == Kind::LinksAbove50;
            if (it->holder >= 0 && !of_a_list && !it->valid()) {
                ++m_figures.accessors_replaced;
                if (!it->extra)
                    wanted.push_back(it->kind);
                gone.push_back(it->holder);
                it = m_watched.erase(it);
            }
            else {
                ++it;
            }
        }
        m_watched.remove_if([&](const Watched& w) {
            bool of_a_list = w.kind == Kind::LinksByValue || w.kind == Kind::LinksAbove50;
            return of_a_list && std::find(gone.begin(), gone.end(), w.holder) != gone.end();
        });
        // With no object left, they wait for the next.
        while (!wanted.empty() && objects().size()) {
            Kind kind = wanted.back();
            wanted.pop_back();
            size_t r = random_row();
            if (kind == Kind::OneObject)
                hold_object(r);
            else
                hold_list(kind == Kind::Links ? c_list : kind == Kind::Ints ? c_ints : c_strings, r);
        }
    }
};

struct LoopSpec {
    Durability durability;
    Holds holds = Holds::Everything;
    // Objects the writer never deletes, by id.
    int64_t kept_objects = 0;
    bool rare_kinds = true;
    uint64_t max_commits = uint64_t(-1);
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Commits between two compactions; 0 for none.
    size_t round = 0;
    // How long a writer's process lives before it is killed or closes and
    // another is launched; 0 for one writer throughout.
    std::chrono::milliseconds writer_life{0};
    // Whether the writer commits at its own pace instead of in lockstep
    // with the app's checks.
    bool free_writer = false;
    AppWork work;
    // Whether the app waits for some commits' notifications instead of
    // refreshing.
    bool notified_advances = true;
    uint64_t seed = 0;
};

struct Outcome {
    Figures figures;
    std::vector<std::string> failures;
};

// Runs the writer and the app in lockstep: a commit, then the app's refresh
// and checks, until the deadline or the number of commits; every `round`
// commits the app lets go of the file and the writer compacts it. Every
// `writer_life` the writer's process ends, killed or closed, and another
// takes its place. A writer that does not sync must be a process of its
// own, or this process must have turned syncing off.
Outcome run_loop(const LoopSpec& spec)
{
    Outcome out;
    Figures& figures = out.figures;
    std::vector<std::string>& failures = out.failures;
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config = make_config(dir.path("db.tessel"), spec.durability);
    WriterOptions options{spec.durability, spec.seed, spec.kept_objects, spec.rare_kinds};
    bool in_thread = !config.encryption_key.empty();
    if (in_thread && writer_syncs(spec.durability) == get_disable_sync_to_disk()) {
        failures.push_back("a writer thread would sync as this process does");
        return out;
    }
    if (in_thread && spec.writer_life.count()) {
        failures.push_back("a writer thread cannot be killed");
        return out;
    }

    std::unique_ptr<Pipe> commands, replies;
    SigpipeIgnored sigpipe_ignored;
    test::ChildProcesses children;
    pid_t pid = 0;
    std::thread thread;
    bool writer_lost = false;
    // A new writer gets pipes of its own: what its predecessor left unread
    // is not its.
    auto launch = [&] {
        commands = std::make_unique<Pipe>();
        replies = std::make_unique<Pipe>();
        if (in_thread) {
            thread = std::thread([&, c = commands->read_fd, r = replies->write_fd] {
                run_writer(config, options, c, r);
            });
            return true;
        }
        {
            // A writer relaunched forks while the app's listener runs: under
            // the address sanitizer, not in the midst of its allocations.
            util::ForkGateClosed gate;
            pid = children.fork();
        }
        if (pid == 0) {
            commands->close_write();
            replies->close_read();
            if (!writer_syncs(options.durability))
                disable_sync_to_disk();
            test::report_crashes();
            _impl::TesselCoordinator::clear_all_caches();
            ::_exit(run_writer(config, options, commands->read_fd, replies->write_fd) ? 0 : 1);
        }
        if (pid < 0) {
            failures.push_back("fork failed");
            return false;
        }
        commands->close_read();
        replies->close_write();
        return true;
    };

    // A minute for any one step: a hang guard, far above a step's time.
    auto await = [&](const char* step) {
        uint32_t size = 0;
        if (!read_all(replies->read_fd, &size, sizeof size, 60000)) {
            writer_lost = true;
            failures.push_back(std::string("the writer did not answer ") + step +
                               (pid ? ": " + test::describe_wait_status(children.kill(pid)) : std::string()));
            return false;
        }
        std::string error(size, '\0');
        read_all(replies->read_fd, error.data(), size, 60000);
        if (!error.empty())
            failures.push_back(error);
        return error.empty();
    };
    auto send = [&](Command c) {
        write_all(commands->write_fd, &c, 1);
    };
    auto ask = [&](Command c, const char* step) {
        send(c);
        return await(step);
    };
    auto add_counts = [&](const WriterCounts& c) {
        figures.writer.big_values += c.big_values;
        figures.writer.large_commits += c.large_commits;
        figures.writer.object_deletions += c.object_deletions;
        figures.writer.target_removals += c.target_removals;
        figures.writer.table_clears += c.table_clears;
    };
    // The writer closes its session and says what it made.
    auto quit = [&] {
        if (!ask(cmd_quit, "the end"))
            return false;
        WriterCounts counts;
        if (read_all(replies->read_fd, &counts, sizeof counts, 60000))
            add_counts(counts);
        return true;
    };
    auto reap = [&] {
        int status = children.wait(pid);
        if (!writer_lost && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            failures.push_back("the writer " + test::describe_wait_status(status));
    };

    if (launch() && await("its open") && ask(cmd_commit, "the first commit")) {
        ++figures.commits;
        App app(config, spec.holds, spec.seed, figures, spec.work);
        std::mt19937_64 rng(spec.seed + 1);
        app.open();
        if (spec.free_writer)
            send(cmd_run);
        size_t in_round = 0;
        auto writer_born = std::chrono::steady_clock::now();
        while (app.failures.empty() && failures.empty() && figures.commits < spec.max_commits &&
               std::chrono::steady_clock::now() < spec.deadline) {
            if (spec.round && ++in_round == spec.round) {
                in_round = 0;
                ++figures.rounds;
                app.close();
                if (!ask(cmd_round, "the compaction"))
                    break;
                app.open();
                continue;
            }
            if (spec.writer_life.count() && std::chrono::steady_clock::now() - writer_born > spec.writer_life) {
                // Killed wherever it is, a writer that commits at its own
                // pace in the midst of a commit as often as not, or closed.
                if (rng() % 2) {
                    ++figures.kills;
                    children.kill(pid);
                }
                else {
                    ++figures.closes;
                    if (!quit())
                        break;
                    reap();
                    if (!failures.empty())
                        break;
                }
                // A writer killed between its commit and the word of it
                // leaves nobody to wake the app: it refreshes.
                app.advance_and_check(true);
                ++figures.writers;
                options.seed = spec.seed + figures.writers;
                options.first_object_id = app.next_object_id;
                options.first_target_id = app.next_target_id;
                if (!launch() || !await("its open"))
                    break;
                if (spec.free_writer)
                    send(cmd_run);
                writer_born = std::chrono::steady_clock::now();
                continue;
            }
            if (!spec.free_writer) {
                if (!ask(cmd_commit, "a commit"))
                    break;
                ++figures.commits;
            }
            app.advance_and_check(!spec.notified_advances || rng() % 2);
            app.maybe_write();
        }
        failures.insert(failures.begin(), app.failures.begin(), app.failures.end());
        figures.last_version = app.version();
        // Writers at their own pace are not counted: their versions are.
        if (spec.free_writer)
            figures.commits = figures.last_version;
        app.close();
        if (!writer_lost)
            quit();
    }
    if (in_thread) {
        // The writer's end of the commands goes, should it still wait.
        commands->close_write();
        thread.join();
    }
    else if (pid > 0) {
        reap();
    }
    return out;
}

// The loop in a forked process that turns syncing off for itself, whose
// writer then is a thread; the outcome comes back through a pipe.
Outcome run_loop_in_child(const LoopSpec& spec)
{
    Outcome out;
    Pipe pipe;
    test::ChildProcesses children;
    pid_t pid = children.fork();
    if (pid == 0) {
        pipe.close_read();
        disable_sync_to_disk();
        test::report_crashes();
        _impl::TesselCoordinator::clear_all_caches();
        Outcome o = run_loop(spec);
        write_all(pipe.write_fd, &o.figures, sizeof o.figures);
        uint32_t n = uint32_t(o.failures.size());
        write_all(pipe.write_fd, &n, sizeof n);
        for (const std::string& f : o.failures)
            reply(pipe.write_fd, f);
        ::_exit(0);
    }
    pipe.close_write();
    uint32_t n = 0;
    // The whole loop's time, and a minute more.
    int timeout = spec.deadline == std::chrono::steady_clock::time_point::max()
                      ? -1
                      : int(std::chrono::duration_cast<std::chrono::milliseconds>(spec.deadline -
                                                                                  std::chrono::steady_clock::now())
                                .count()) +
                            60000;
    if (pid < 0 || !read_all(pipe.read_fd, &out.figures, sizeof out.figures, std::max(timeout, 60000)) ||
        !read_all(pipe.read_fd, &n, sizeof n, 60000)) {
        out.failures.push_back("the loop's process ended before its outcome: " +
                               (pid > 0 ? test::describe_wait_status(children.kill(pid)) : std::string("no fork")));
        return out;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t size = 0;
        read_all(pipe.read_fd, &size, sizeof size, 60000);
        std::string f(size, '\0');
        read_all(pipe.read_fd, f.data(), size, 60000);
        out.failures.push_back(std::move(f));
    }
    children.wait(pid);
    return out;
}

void print(const char* what, Durability d, const Figures& f)
{
    auto n = [](uint64_t v) {
        return (unsigned long long)v;
    };
    std::printf("%s, %s: %llu commits, %llu refreshes and %llu advances by notification, %llu reads compared, %llu notifier calls (waited for "
                "after %llu refreshes and %llu advances by notification), %llu accessors replaced after their objects went, %llu rounds "
                "(closed and compacted but in memory); the writer's %llu object deletions, %llu target removals, "
                "%llu big values, %llu large commits, %llu tables cleared; refusals: %llu\n",
                what, name_of(d), n(f.commits), n(f.refreshes), n(f.notified_advances), n(f.reads_compared), n(f.notifier_calls),
                n(f.waits_after_refresh), n(f.waits_after_notification), n(f.accessors_replaced), n(f.rounds), n(f.writer.object_deletions),
                n(f.writer.target_removals), n(f.writer.big_values), n(f.writer.large_commits),
                n(f.writer.table_clears), n(f.refusals));
    std::printf("  %llu change sets checked up to version %llu; writers killed %llu, closed %llu, launched after the first %llu; "
                "the app's %llu commits and %llu cancelled writes, %llu of them from callbacks\n",
                n(f.change_sets_checked), n(f.last_version), n(f.kills), n(f.closes), n(f.writers),
                n(f.app_commits), n(f.app_cancels), n(f.callback_writes));
}

class HealthyRefreshFuzz : public ::testing::TestWithParam<Durability> {};

// A slice of a second or so per durability in the ordinary run;
// TESSEL_FUZZ_SECONDS runs it long.
TEST_P(HealthyRefreshFuzz, EveryAccessorReadsAsAFreshSessionAndNothingIsRefused)
{
    LoopSpec spec;
    spec.durability = GetParam();
    spec.deadline = test::fuzz_deadline(1.0);
    spec.round = 300;
    spec.seed = test::random_seed();
    Outcome out = spec.durability == Durability::EncryptedSyncingDisabled ? run_loop_in_child(spec) : run_loop(spec);
    print("every accessor", spec.durability, out.figures);
    EXPECT_EQ(out.figures.refusals, 0u);
    for (const std::string& f : out.failures)
        ADD_FAILURE() << f << "\n  (seed " << spec.seed << ", commit " << out.figures.commits << ")";
}

// The app writes as well, between the writer's commits, a third of its
// writes cancelled; each list has a second callback, and a copy of the List
// a notifier of its own.
TEST_P(HealthyRefreshFuzz, ChangeSetsStayExactWhileTheAppWritesAndCancels)
{
    LoopSpec spec;
    spec.durability = GetParam();
    spec.deadline = test::fuzz_deadline(1.0);
    spec.seed = test::random_seed();
    spec.work.writes = true;
    spec.work.two_callbacks = true;
    Outcome out = spec.durability == Durability::EncryptedSyncingDisabled ? run_loop_in_child(spec) : run_loop(spec);
    print("the app writing", spec.durability, out.figures);
    EXPECT_EQ(out.figures.refusals, 0u);
    // A slice of a loaded machine may hold few steps.
    if (out.figures.commits >= 20) {
        EXPECT_GT(out.figures.app_commits, 0u);
        EXPECT_GT(out.figures.app_cancels, 0u);
    }
    for (const std::string& f : out.failures)
        ADD_FAILURE() << f << "\n  (seed " << spec.seed << ", commit " << out.figures.commits << ")";
}

// As above, and now and then a callback begins a write and commits or
// cancels it, which delivers to the other callbacks on the way.
TEST_P(HealthyRefreshFuzz, ChangeSetsStayExactWhenCallbacksWrite)
{
    LoopSpec spec;
    spec.durability = GetParam();
    spec.deadline = test::fuzz_deadline(1.0);
    spec.seed = test::random_seed();
    spec.work.writes = true;
    spec.work.writing_callbacks = true;
    spec.work.two_callbacks = true;
    Outcome out = spec.durability == Durability::EncryptedSyncingDisabled ? run_loop_in_child(spec) : run_loop(spec);
    print("callbacks writing", spec.durability, out.figures);
    EXPECT_EQ(out.figures.refusals, 0u);
    if (out.figures.commits >= 20) {
        EXPECT_GT(out.figures.callback_writes, 0u);
    }
    for (const std::string& f : out.failures)
        ADD_FAILURE() << f << "\n  (seed " << spec.seed << ", commit " << out.figures.commits << ")";
}

INSTANTIATE_TEST_SUITE_P(Durabilities, HealthyRefreshFuzz,
                         ::testing::Values(Durability::Full, Durability::SyncingDisabled, Durability::MemoryOnly,
                                           Durability::Encrypted, Durability::EncryptedSyncingDisabled),
                         [](const ::testing::TestParamInfo<Durability>& info) {
                             return std::string(name_of(info.param));
                         });

// Writers come and go as an app's helper processes do: each lives a while,
// then is killed (idle, or in the midst of a commit) or closes, and another
// opens the file, while the app holds every accessor with its notifier. A
// writer thread cannot be killed, so the durabilities are those of writer
// processes.
class HealthyRefreshKillFuzz : public ::testing::TestWithParam<Durability> {};

TEST_P(HealthyRefreshKillFuzz, ChangeSetsStayExactWhileWritersAreKilledAndRelaunched)
{
    LoopSpec spec;
    spec.durability = GetParam();
    bool long_run = std::getenv("TESSEL_FUZZ_SECONDS") != nullptr;
    spec.deadline = test::fuzz_deadline(2.0);
    spec.writer_life = std::chrono::milliseconds(long_run ? 1000 : 200);
    spec.free_writer = true;
    spec.work.two_callbacks = true;
    spec.seed = test::random_seed();
    Outcome out = run_loop(spec);
    print("writers killed and relaunched", spec.durability, out.figures);
    EXPECT_EQ(out.figures.refusals, 0u);
    EXPECT_GT(out.figures.kills + out.figures.closes, 0u);
    for (const std::string& f : out.failures)
        ADD_FAILURE() << f << "\n  (seed " << spec.seed << ", commit " << out.figures.commits << ")";
}

INSTANTIATE_TEST_SUITE_P(Durabilities, HealthyRefreshKillFuzz,
                         ::testing::Values(Durability::Full, Durability::SyncingDisabled, Durability::MemoryOnly),
                         [](const ::testing::TestParamInfo<Durability>& info) {
                             return std::string(name_of(info.param));
                         });

// The app of the report: three lists of values held across 3,000 refreshes
// after another process's commits that never sync, which fill holes with
// nodes they did not change.
TEST(HealthyRefresh, ThreeListsOfValuesStayValidAcross3000RefreshesAfterUnsyncedCommits)
{
    LoopSpec spec;
    spec.durability = Durability::SyncingDisabled;
    spec.holds = Holds::ThreePrimitiveLists;
    spec.kept_objects = 3;
    spec.rare_kinds = false;
    spec.max_commits = 3001; // the first makes the objects
    spec.notified_advances = false;
    spec.seed = test::random_seed();
    Outcome out = run_loop(spec);
    print("three lists of ints", spec.durability, out.figures);
    EXPECT_EQ(out.figures.refusals, 0u);
    EXPECT_EQ(out.figures.refreshes, 3000u);
    for (const std::string& f : out.failures)
        ADD_FAILURE() << f << "\n  (seed " << spec.seed << ", commit " << out.figures.commits << ")";
}

// A list's slot keeps its place in the change set when a set or a swap
// gives it another target: a later move of that slot is reported as moved
// and modified, holding another object than the one it took from there.
// The check of every notification must take such a change set, and still
// refuse a move that names another object without saying it changed.
TEST(HealthyRefresh, AListsModifiedSlotMayMoveHoldingAnotherObject)
{
    // The change-set calls a list's log makes: a set and a swap modify the
    // positions, a move moves, an insertion inserts, a removal erases.
    enum Op { Set, Swap, Move, Insert, Remove };
    struct Step {
        Op op;
        size_t a;
        size_t b;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Step>> commits; // delivered together
        bool accepted;
    } cases[] = {
        {"swap, then the move back", {{{Swap, 0, 1}, {Move, 0, 1}}}, true},
        {"move, then the swap back", {{{Move, 0, 1}, {Swap, 0, 1}}}, true},
        {"swap and the move back in two commits", {{{Swap, 0, 1}}, {{Move, 1, 0}}}, true},
        {"set, then a move", {{{Set, 0, 0}, {Move, 0, 2}}}, true},
        {"move, then a set of the moved slot", {{{Move, 2, 0}}, {{Set, 0, 0}}}, true},
        {"swap of three, move and removal", {{{Swap, 0, 2}, {Move, 2, 1}, {Remove, 0, 0}}}, true},
        {"insertion, swap and move", {{{Insert, 1, 0}, {Swap, 1, 3}}, {{Move, 3, 0}}}, true},
        {"a move that swaps without a modification", {{{Move, 0, 1}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        State list{{10, 10, "10"}, {11, 11, "11"}, {12, 12, "12"}};
        const State before = list;
        int64_t next = 20;
        _impl::CollectionChangeBuilder merged;
        for (const auto& commit : c.commits) {
            _impl::CollectionChangeBuilder b;
            for (const Step& s : commit) {
                switch (s.op) {
                    case Set:
                        list[s.a] = {next, next, std::to_string(next)};
                        ++next;
                        b.modify(s.a);
                        break;
                    case Swap:
                        std::swap(list[s.a], list[s.b]);
                        b.modify(s.a);
                        b.modify(s.b);
                        break;
                    case Move: {
                        Elem e = list[s.a];
                        list.erase(list.begin() + s.a);
                        list.insert(list.begin() + s.b, e);
                        b.move(s.a, s.b);
                        break;
                    }
                    case Insert:
                        list.insert(list.begin() + s.a, Elem{next, next, std::to_string(next)});
                        ++next;
                        b.insert(s.a);
                        break;
                    case Remove:
                        list.erase(list.begin() + s.a);
                        b.erase(s.a);
                        break;
                }
            }
            b.clean_up_stale_moves();
            merged.merge(std::move(b));
        }
        State after = list;
        if (!c.accepted)
            after[1] = {99, 99, "99"}; // another object, not reported modified
        CollectionChangeSet changes = merged.finalize();
        std::string why = apply_changes(before, after, changes, true, true);
        EXPECT_EQ(why.empty(), c.accepted) << why << "\n  " << show(changes);
    }
}

} // namespace
} // namespace tessel::healthy_refresh
