// Replicas that change one start file concurrently converge: for every
// order in which a server takes their changesets, the server's serialized
// history and each replica, built the client's way, give files with the same
// schema, objects and values. Every merge ends: one that the bound on
// inserted instructions refuses would stop that client for good. The one
// refusal is of a column created with another description than a concurrent
// creation of it: the later of the two, in every order, and the replicas
// that go on still converge.
#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/instruction_applier.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>

#include "changeset_support.hpp"
#include "sync_replication_support.hpp"
#include "transform_history_support.hpp"

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>
#include <tessel/sync/schema_memory.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using sync::Changeset;

namespace {

// A file with its session; its replication records what is written and
// stays silent while received changesets are applied.
struct Replica {
    std::unique_ptr<test::SyncReplication> repl;
    std::unique_ptr<SharedGroup> sg;

    Replica(const std::string& path, uint64_t ident)
        : repl(std::make_unique<test::SyncReplication>(path, ident))
        , sg(std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::MemoryOnly)))
    {
    }
    void apply(const Changeset& changeset)
    {
        Group& g = sg->begin_write();
        repl->set_short_circuit(true);
        try {
            sync::TableInfoCache cache(g);
            sync::InstructionApplier(g, cache).apply(changeset, nullptr);
        }
        catch (...) {
            repl->set_short_circuit(false);
            sg->rollback();
            throw;
        }
        repl->set_short_circuit(false);
        sg->commit();
    }
    std::string describe();
};

std::string value_text(Table& table, size_t col, size_t row, sync::TableInfoCache& cache)
{
    std::ostringstream os;
    switch (table.get_column_type(col)) {
        case type_Int:
            if (!table.is_nullable(col))
                os << table.get_int(col, row);
            else if (auto v = table.get<util::Optional<int64_t>>(col, row))
                os << *v;
            else
                os << "null";
            break;
        case type_String: {
            StringData s = table.get_string(col, row);
            os << (s.is_null() ? std::string("null") : '"' + std::string(s) + '"');
            break;
        }
        case type_Link: {
            if (table.is_null(col, row))
                os << "null";
            else
                os << sync::object_id_for_row(cache, *table.get_link_target(col), table.get_link(col, row));
            break;
        }
        case type_LinkList: {
            ConstLinkViewRef l = table.get_linklist(col, row);
            TableRef target = table.get_link_target(col);
            os << '[';
            for (size_t i = 0; i < l->size(); ++i)
                os << sync::object_id_for_row(cache, *target, l->get_target_row_index(i)) << ' ';
            os << ']';
            break;
        }
        case type_Table: {
            TableRef s = table.get_subtable(col, row);
            os << '[';
            for (size_t i = 0; i < s->size(); ++i)
                os << (s->is_null(0, i) ? std::string("null") : std::to_string(s->get_int(0, i))) << ' ';
            os << ']';
            break;
        }
        default: os << '?';
    }
    return os.str();
}

// The class tables with their columns (by name) and their objects (by
// identity) with every value, list order included.
std::string Replica::describe()
{
    Group& g = const_cast<Group&>(sg->begin_read());
    sync::TableInfoCache cache(g);
    std::map<std::string, std::string> tables;
    for (size_t t = 0; t < g.size(); ++t) {
        TableRef table = g.get_table(t);
        const std::string name(table->get_name());
        if (name.rfind("class_", 0) != 0)
            continue;
        std::map<std::string, size_t> columns;
        for (size_t col = 0; col < table->get_column_count(); ++col)
            columns[std::string(table->get_column_name(col))] = col;
        std::ostringstream os;
        for (auto& [cname, col] : columns) {
            os << ' ' << cname << ':' << int(table->get_column_type(col));
            if (table->is_nullable(col))
                os << '?';
            if (table->get_column_type(col) == type_Link || table->get_column_type(col) == type_LinkList)
                os << "->" << table->get_link_target(col)->get_name();
        }
        os << '\n';
        std::map<std::string, std::string> objects;
        for (size_t row = 0; row < table->size(); ++row) {
            std::ostringstream id, values;
            id << sync::object_id_for_row(cache, *table, row);
            for (auto& [cname, col] : columns) {
                if (cname != sync::object_id_column_name)
                    values << ' ' << cname << '=' << value_text(*table, col, row, cache);
            }
            objects[id.str()] = values.str();
        }
        for (auto& [id, values] : objects)
            os << "  " << id << ':' << values << '\n';
        tables[name] = os.str();
    }
    sg->end_read();
    std::string out;
    for (auto& [name, text] : tables)
        out += name + ':' + text;
    return out;
}

size_t column(const Table& t, const char* name)
{
    return t.get_column_index(name);
}

// The start file every replica begins from: a class with an integer primary
// key, one without (with a link, a link list and a list of integers), and
// two classes that may be erased: one nothing links to at first, one that
// links to itself.
void make_start(Group& g, sync::TableInfoCache& cache, std::mt19937_64& rnd)
{
    TableRef p = sync::create_table_with_primary_key(g, "class_P", type_Int, "id");
    TableRef a = sync::create_table(g, "class_A");
    TableRef z = sync::create_table(g, "class_Z");
    TableRef c = sync::create_table(g, "class_C");
    p->add_column(type_Int, "i");
    p->add_column(type_String, "s", true);
    a->add_column(type_Int, "i");
    a->add_column(type_String, "s", true);
    a->add_column_link(type_Link, "l", *p);
    a->add_column_link(type_LinkList, "ll", *p);
    DescriptorRef sub;
    a->get_descriptor()->add_column(type_Table, "v", &sub);
    sub->add_column(type_Int, "!ARRAY_VALUE");
    sub.reset();
    p->add_column_link(type_LinkList, "ll", *a);
    z->add_column(type_Int, "i");
    for (int64_t k = 0; k < 3; ++k) {
        const size_t row = sync::create_object_with_primary_key(cache, *p, util::Optional<int64_t>(k));
        p->set_int(column(*p, "i"), row, k);
        p->set_string(column(*p, "s"), row, "p" + std::to_string(k));
    }
    for (int k = 0; k < 3; ++k) {
        const size_t row = sync::create_object(cache, *a);
        a->set_int(column(*a, "i"), row, 10 + k);
        a->set_string(column(*a, "s"), row, "abc");
        a->set_link(column(*a, "l"), row, size_t(k));
        LinkViewRef ll = a->get_linklist_mutable(column(*a, "ll"), row);
        TableRef v = a->get_subtable(column(*a, "v"), row);
        for (int n = int(rnd() % 6); n > 0; --n) {
            ll->add(size_t(rnd() % 3));
            v->add_empty_row();
            v->set_int(0, v->size() - 1, int64_t(rnd() % 10));
        }
    }
    for (size_t row = 0; row < p->size(); ++row)
        p->get_linklist_mutable(column(*p, "ll"), row)->add(row);
    for (int k = 0; k < 2; ++k)
        z->set_int(column(*z, "i"), sync::create_object(cache, *z), k);
    c->add_column_link(type_Link, "cl", *c);
    for (size_t k = 0; k < 2; ++k)
        sync::create_object(cache, *c);
    c->set_link(column(*c, "cl"), 0, 1);
}

// Erases a class and, first, the link columns into it, its own among them.
void erase_class(Group& g, sync::TableInfoCache& cache, const char* name)
{
    TableRef erased = g.get_table(name);
    for (size_t t = 0; t < g.size(); ++t) {
        TableRef table = g.get_table(t);
        for (size_t col = table->get_column_count(); col-- > 0;) {
            const DataType type = table->get_column_type(col);
            if ((type == type_Link || type == type_LinkList) && table->get_link_target(col).get() == erased.get())
                table->remove_column(col);
        }
    }
    sync::erase_table(g, cache, name);
}

// Random local writes of one replica. A case may keep all its replicas to
// the lists of the first object, so that their reorderings meet, or to the
// schema of the class that may be erased, so that creations of one column
// meet around its erasure.
struct Generator {
    std::mt19937_64& rnd;
    bool lists_only;
    bool schema_only = false;

    bool swap_next()
    {
        return one_in(2);
    }

    size_t pick(size_t n)
    {
        return size_t(rnd() % n);
    }
    bool one_in(size_t n)
    {
        return rnd() % n == 0;
    }

    void link_list(LinkView& l, size_t num_targets)
    {
        const size_t n = l.size();
        switch (n == 0 ? 0 : pick(6)) {
            case 0:
                if (num_targets)
                    l.insert(pick(n + 1), pick(num_targets));
                break;
            case 1:
                if (num_targets)
                    l.set(pick(n), pick(num_targets));
                break;
            case 2:
            case 3: {
                const size_t x = pick(n), y = pick(n);
                if (x == y)
                    break;
                if (swap_next())
                    l.swap(x, y);
                else
                    l.move(x, y);
                break;
            }
            case 4: l.remove(pick(n)); break;
            case 5:
                if (one_in(3))
                    l.clear();
                break;
        }
    }

    void value_list(Table& v)
    {
        const size_t n = v.size();
        switch (n == 0 ? 0 : pick(6)) {
            case 0: {
                const size_t at = pick(n + 1);
                v.insert_empty_row(at);
                v.set_int(0, at, int64_t(pick(100)));
                break;
            }
            case 1: v.set_int(0, pick(n), int64_t(pick(100))); break;
            case 2:
            case 3: {
                const size_t x = pick(n), y = pick(n);
                if (x == y)
                    break;
                if (swap_next())
                    v.swap_rows(x, y);
                else
                    v.move_row(x, y);
                break;
            }
            case 4: v.remove(pick(n)); break;
            case 5:
                if (one_in(3))
                    v.clear();
                break;
        }
    }

    void string_edit(Table& t, size_t col, size_t row)
    {
        StringData s = t.get_string(col, row);
        if (s.is_null() || one_in(4)) {
            t.set_string(col, row, one_in(5) ? StringData() : StringData("s" + std::to_string(pick(10))));
            return;
        }
        if (s.size() == 0 || one_in(2)) {
            t.insert_substring(col, row, pick(s.size() + 1), one_in(2) ? "x" : "yz");
        }
        else {
            const size_t pos = pick(s.size());
            t.remove_substring(col, row, pos, 1 + pick(s.size() - pos));
        }
    }

    void write(Group& g, sync::TableInfoCache& cache)
    {
        TableRef a = g.get_table("class_A");
        TableRef p = g.get_table("class_P");
        TableRef z = g.has_table("class_Z") ? g.get_table("class_Z") : TableRef();
        const size_t kind = lists_only ? 50 + pick(34) : schema_only ? 85 + pick(14) : pick(100);
        if (kind < 6) {
            sync::create_object(cache, *a);
        }
        else if (kind < 12) {
            sync::create_object_with_primary_key(cache, *p, util::Optional<int64_t>(int64_t(pick(6))));
        }
        else if (kind < 18) {
            Table& t = one_in(2) ? *a : *p;
            if (!t.is_empty()) {
                t.move_last_over(pick(t.size()));
                cache.clear_last_object(t);
            }
        }
        else if (kind < 30) {
            Table& t = one_in(2) ? *a : *p;
            const size_t col = column(t, "i");
            if (t.is_empty() || col == npos)
                return;
            if (one_in(2))
                t.set_int(col, pick(t.size()), int64_t(pick(20)));
            else
                t.add_int(col, pick(t.size()), int64_t(pick(7)) - 3);
        }
        else if (kind < 44) {
            Table& t = one_in(2) ? *a : *p;
            const size_t col = column(t, "s");
            if (!t.is_empty() && col != npos)
                string_edit(t, col, pick(t.size()));
        }
        else if (kind < 50) {
            const size_t col = column(*a, "l");
            if (a->is_empty() || col == npos)
                return;
            const size_t row = pick(a->size());
            if (p->is_empty() || one_in(4))
                a->nullify_link(col, row);
            else
                a->set_link(col, row, pick(p->size()));
        }
        else if (kind < 68) {
            const bool from_a = one_in(2);
            Table& t = from_a ? *a : *p;
            const size_t col = column(t, "ll");
            if (t.is_empty() || col == npos)
                return;
            LinkViewRef l = t.get_linklist_mutable(col, lists_only ? 0 : pick(t.size()));
            link_list(*l, from_a ? p->size() : a->size());
        }
        else if (kind < 84) {
            const size_t col = column(*a, "v");
            if (a->is_empty() || col == npos)
                return;
            TableRef v = a->get_subtable(col, lists_only ? 0 : pick(a->size()));
            value_list(*v);
        }
        else if (kind < 88) {
            if (!z)
                return;
            const size_t col = column(*z, "i");
            if (z->is_empty() || one_in(3))
                sync::create_object(cache, *z);
            else if (col != npos)
                z->set_int(col, pick(z->size()), int64_t(pick(9)));
        }
        else if (kind < 91) {
            // One name, at times with another type on another replica,
            // also in the class a third may erase.
            Table& t = z && (schema_only || one_in(3)) ? *z : one_in(2) ? *a : *p;
            if (column(t, "x") == npos)
                t.add_column(one_in(3) ? type_String : type_Int, "x", true);
            else if (!t.is_empty() && t.get_column_type(column(t, "x")) == type_Int)
                t.set_int(column(t, "x"), pick(t.size()), int64_t(pick(5)));
        }
        else if (kind < 93) {
            Table& t = z && (schema_only || one_in(3)) ? *z : one_in(2) ? *a : *p;
            if (column(t, "x") != npos)
                t.remove_column(column(t, "x"));
            else if (z && column(*z, "i") != npos && one_in(2))
                z->remove_column(column(*z, "i"));
        }
        else if (kind < 95) {
            if (z)
                erase_class(g, cache, "class_Z");
        }
        else if (kind < 97) {
            Table& t = one_in(3) ? *a : one_in(2) ? *p : z ? *z : *a;
            t.clear();
            cache.clear_last_object(t);
        }
        else if (kind < 98) {
            // Two classes in one changeset, the first with its link columns,
            // so the selection at the second erasure names an erased class.
            if (g.has_table("class_C"))
                erase_class(g, cache, "class_C");
            if (z)
                erase_class(g, cache, "class_Z");
        }
        else if (kind < 99) {
            // A link column towards the class others may erase.
            Table& t = one_in(2) ? *a : *p;
            if (!z)
                return;
            const size_t col = column(t, "lz");
            if (col == npos)
                t.add_column_link(type_Link, "lz", *z);
            else if (!t.is_empty() && !z->is_empty())
                t.set_link(col, pick(t.size()), pick(z->size()));
        }
    }
};

// One replica's changesets as made, with their origin.
struct Made {
    uint64_t file_ident = 0;
    std::vector<std::string> changesets;
    std::vector<uint64_t> timestamps;
    // The server version they were made on: 0, made without the others.
    uint64_t base = 0;
};

Changeset parse_as(const std::string& bytes, uint64_t version, uint64_t last_integrated, uint64_t timestamp,
                   uint64_t file_ident)
{
    Changeset cs = test::parse(bytes);
    cs.version = version;
    cs.last_integrated_remote_version = last_integrated;
    cs.origin_timestamp = timestamp;
    cs.origin_file_ident = file_ident;
    return cs;
}

struct ServedChangeset {
    size_t replica;
    Changeset changeset;
};

// What the server did with one order: the history it serialized, and the
// replicas it refused with the merge's reason (their changesets are not in
// the history; the others go on without them).
struct Served {
    std::vector<ServedChangeset> history;
    std::vector<std::pair<size_t, std::string>> refused;

    bool was_refused(size_t replica) const
    {
        return std::any_of(refused.begin(), refused.end(), [&](const auto& r) {
            return r.first == replica;
        });
    }
};

// The server's history for one order: each replica's changesets merged as
// incoming against everything serialized after the version they were made
// on. The server remembers the schema changes it integrated as uploaded, so
// a column creation that clashes with a concurrent one is refused even where
// an erasure of its class emptied that one in the history.
Served serialize(const std::vector<Made>& made, const std::vector<size_t>& order)
{
    Served served;
    std::vector<ServedChangeset>& history = served.history;
    sync::SchemaMemory memory;
    for (size_t r : order) {
        const Made& m = made[r];
        std::vector<Changeset> incoming;
        for (size_t j = 0; j < m.changesets.size(); ++j)
            incoming.push_back(parse_as(m.changesets[j], j + 1, m.base, m.timestamps[j], m.file_ident));
        try {
            sync::SchemaMemory tried = memory;
            for (size_t j = 0; j < incoming.size(); ++j)
                tried.integrate(incoming[j], history.size() + 1 + j, m.base, m.file_ident);
            // The serialized ones stand; what the merge does to them is the
            // server's scratch.
            std::vector<Changeset> ours;
            for (auto& s : history) {
                if (s.changeset.version > m.base)
                    ours.push_back(s.changeset);
            }
            std::vector<Changeset*> pointers;
            for (auto& c : ours)
                pointers.push_back(&c);
            if (!ours.empty())
                _impl::TransformerImpl().merge_changesets(1000, incoming.data(), incoming.size(), pointers.data(),
                                                          pointers.size());
            memory = std::move(tried);
        }
        catch (const sync::TransformError& e) {
            served.refused.emplace_back(r, e.what());
            continue;
        }
        for (auto& c : incoming) {
            c.version = history.size() + 1;
            history.push_back(ServedChangeset{r, std::move(c)});
        }
    }
    return served;
}

struct Case {
    test::TempDir dir;
    std::mt19937_64 rnd;
    std::string start;
    std::vector<Made> made;
    int files = 0;

    explicit Case(uint64_t seed)
        : rnd(seed)
    {
    }

    std::unique_ptr<Replica> fresh(uint64_t ident)
    {
        auto r = std::make_unique<Replica>(dir.path("f" + std::to_string(files++) + ".tessel"), ident);
        r->apply(test::parse(start));
        return r;
    }

    void make_start_file()
    {
        Replica origin(dir.path("origin.tessel"), 1);
        Group& g = origin.sg->begin_write();
        make_start(g, origin.repl->get_table_info_cache(), rnd);
        origin.sg->commit();
        start = origin.repl->changesets().back();
    }

    // A replica of one changeset made by `write`, after it had integrated
    // `seen`, the server's first changesets.
    void add_replica(uint64_t ident, const std::function<void(Group&, sync::TableInfoCache&)>& write,
                     const std::vector<std::string>& seen = {})
    {
        Made m;
        m.file_ident = ident;
        m.base = seen.size();
        std::unique_ptr<Replica> replica = fresh(ident);
        for (const std::string& bytes : seen)
            replica->apply(test::parse(bytes));
        replica->repl->get_table_info_cache().clear();
        const size_t before = replica->repl->changesets().size();
        Group& g = replica->sg->begin_write();
        write(g, replica->repl->get_table_info_cache());
        replica->sg->commit();
        const auto& all = replica->repl->changesets();
        m.changesets.assign(all.begin() + long(before), all.end());
        m.timestamps.assign(m.changesets.size(), 0);
        made.push_back(std::move(m));
    }

    void make()
    {
        make_start_file();
        const size_t n = 2 + rnd() % 2;
        const bool lists_only = rnd() % 4 == 0;
        const bool schema_only = !lists_only && rnd() % 6 == 0;
        for (size_t r = 0; r < n; ++r) {
            Made m;
            m.file_ident = 2 + r;
            std::unique_ptr<Replica> replica = fresh(m.file_ident);
            const size_t before = replica->repl->changesets().size();
            Generator gen{rnd, lists_only, schema_only};
            uint64_t timestamp = rnd() % 3;
            for (size_t k = 1 + rnd() % 3; k > 0; --k) {
                Group& g = replica->sg->begin_write();
                for (size_t w = 1 + rnd() % 5; w > 0; --w)
                    gen.write(g, replica->repl->get_table_info_cache());
                replica->sg->commit();
                m.timestamps.push_back(timestamp);
                timestamp += rnd() % 2;
            }
            const auto& all = replica->repl->changesets();
            m.changesets.assign(all.begin() + long(before), all.end());
            made.push_back(std::move(m));
        }
    }

    // Replica r the client's way: its own changesets, then the others'
    // serialized ones in server order, each based on the last local version
    // the server had integrated when it serialized it, in one call or one
    // per call. The result as applied to a fresh file.
    std::string build_client(size_t r, const std::vector<ServedChangeset>& history, bool one_per_call)
    {
        const Made& own = made[r];
        test::TestTransformHistory local;
        std::unique_ptr<Replica> file = fresh(own.file_ident);
        for (size_t j = 0; j < own.changesets.size(); ++j) {
            local.add_local(own.changesets[j], own.timestamps[j], 0);
            file->apply(test::parse(own.changesets[j]));
        }
        const uint64_t own_last = own.changesets.size();
        bool own_seen = false;
        std::vector<Changeset> received;
        for (const ServedChangeset& s : history) {
            if (s.replica == r) {
                own_seen = true;
                continue;
            }
            received.push_back(parse_as(test::encode(s.changeset), s.changeset.version, own_seen ? own_last : 0,
                                        s.changeset.origin_timestamp, s.changeset.origin_file_ident));
        }
        auto transformer = sync::make_transformer();
        auto integrate = [&](Changeset* first, size_t n) {
            transformer->transform_remote_changesets(local, own.file_ident, local.current_version(), first, n);
            for (size_t i = 0; i < n; ++i) {
                file->apply(first[i]);
                local.add_remote(first[i].origin_file_ident, first[i].version);
            }
        };
        if (one_per_call) {
            for (Changeset& c : received)
                integrate(&c, 1);
        }
        else if (!received.empty()) {
            integrate(received.data(), received.size());
        }
        // What the replica uploads, as written and as its merges left it,
        // is what receivers accept: its replication and its merges never
        // leave a list instruction outside the scope of a SelectField, say.
        for (size_t j = 0; j < own.changesets.size(); ++j) {
            sync::check_received_changeset(test::parse(own.changesets[j]));
            sync::check_received_changeset(test::parse(local.current_bytes(j + 1)));
        }
        return file->describe();
    }

    std::string text() const
    {
        std::ostringstream os;
        os << "start:\n" << test::parse(start) << '\n';
        for (const Made& m : made) {
            for (size_t j = 0; j < m.changesets.size(); ++j)
                os << "replica " << m.file_ident << " changeset " << j + 1 << " at " << m.timestamps[j] << ":\n"
                   << test::parse(m.changesets[j]) << '\n';
        }
        return os.str();
    }
};

struct Converged {
    size_t cases = 0;
    size_t orders = 0;
    size_t mismatches = 0;
};

bool is_endless(const std::string& what)
{
    return what == "Merge does not end: too many instructions inserted";
}

// Runs one case in every server order; false (with failures recorded) when
// files differ.
bool run_case(uint64_t seed, Converged& outcome)
{
    Case c(seed);
    c.make();
    ++outcome.cases;
    // A fatal check ends the process before a failure can show the case;
    // TESSEL_CASE_SEED=<seed> runs it alone.
    if (std::getenv("TESSEL_TRACE_CASES"))
        std::cerr << "case " << seed << ":\n" << c.text();
    std::vector<size_t> order(c.made.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    size_t refused = 0, orders = 0;
    auto order_text = [&] {
        std::ostringstream os;
        for (size_t i : order)
            os << ' ' << c.made[i].file_ident;
        return os.str();
    };
    do {
        ++orders;
        const Served served = serialize(c.made, order);
        for (const auto& [r, what] : served.refused) {
            if (is_endless(what)) {
                ADD_FAILURE() << "seed " << seed << ", server order" << order_text() << ", replica "
                              << c.made[r].file_ident << ": " << what << '\n'
                              << c.text();
                return false;
            }
            // The later of two replicas that added one column with
            // different types, whatever else came between them.
            EXPECT_EQ(what.rfind("Schema mismatch: Property 'x' in class ", 0), 0u)
                << what << " in server order" << order_text() << ", replica " << c.made[r].file_ident;
        }
        if (!served.refused.empty())
            ++refused;
        const std::vector<ServedChangeset>& history = served.history;
        std::unique_ptr<Replica> server = c.fresh(100);
        // A merge must never make a changeset that no file can apply.
        for (const ServedChangeset& s : history) {
            try {
                server->apply(s.changeset);
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << "seed " << seed << ", server order" << order_text() << ", the server's history: "
                              << e.what() << '\n'
                              << s.changeset << c.text();
                return false;
            }
        }
        const std::string expected = server->describe();
        for (size_t r = 0; r < c.made.size(); ++r) {
            if (served.was_refused(r))
                continue;
            for (bool one_per_call : {false, true}) {
                std::string got;
                try {
                    got = c.build_client(r, history, one_per_call);
                }
                catch (const std::exception& e) {
                    ADD_FAILURE() << "seed " << seed << ", server order" << order_text() << ", replica "
                                  << c.made[r].file_ident << (one_per_call ? ", one per call: " : ", one call: ")
                                  << e.what() << '\n'
                                  << c.text();
                    return false;
                }
                if (got != expected) {
                    std::ostringstream os;
                    os << "seed " << seed << ", server order" << order_text() << ", replica "
                       << c.made[r].file_ident << (one_per_call ? ", one per call" : ", one call")
                       << "\n--- server:\n"
                       << expected << "--- replica:\n"
                       << got << c.text();
                    ADD_FAILURE() << os.str();
                    return false;
                }
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
    outcome.orders += orders;
    if (refused != 0) {
        EXPECT_EQ(refused, orders) << "seed " << seed << ": a mismatch refused in some orders only\n" << c.text();
        ++outcome.mismatches;
    }
    return true;
}

TEST(TransformConvergence, FuzzReplicasConvergeInEveryServerOrder)
{
    Converged outcome;
    // One case alone, by the seed a trace printed.
    if (const char* one = std::getenv("TESSEL_CASE_SEED")) {
        run_case(std::strtoull(one, nullptr, 10), outcome);
    }
    else {
        const uint64_t seed = test::random_seed();
        std::mt19937_64 seeds(seed);
        const auto deadline = test::fuzz_deadline(3.0);
        while (std::chrono::steady_clock::now() < deadline) {
            const uint64_t case_seed = seeds();
            if (!run_case(case_seed, outcome))
                break;
        }
    }
    std::cerr << outcome.cases << " cases in " << outcome.orders << " server orders, " << outcome.mismatches
              << " with a column type mismatch\n";
}

// Two replicas add "score" to one class with different types while a third
// erases the class. Whichever creation the server takes second is refused,
// in all six orders, also where the erasure came first and emptied the
// first creation in the history; the replicas that go on end as the server.
TEST(TransformConvergence, ClashingColumnsAroundAnErasureRefuseTheLaterInEveryOrder)
{
    Case c(1);
    c.make_start_file();
    c.add_replica(2, [](Group& g, sync::TableInfoCache&) {
        g.get_table("class_Z")->add_column(type_Int, "score", true);
    });
    c.add_replica(3, [](Group& g, sync::TableInfoCache&) {
        g.get_table("class_Z")->add_column(type_String, "score", true);
    });
    c.add_replica(4, [](Group& g, sync::TableInfoCache& cache) {
        sync::erase_table(g, cache, "class_Z");
    });
    std::vector<size_t> order{0, 1, 2};
    do {
        std::ostringstream name;
        for (size_t r : order)
            name << ' ' << c.made[r].file_ident;
        SCOPED_TRACE("server order" + name.str());
        const Served served = serialize(c.made, order);
        const auto at = [&](size_t r) {
            return std::find(order.begin(), order.end(), r);
        };
        const size_t later = at(0) < at(1) ? 1 : 0;
        ASSERT_EQ(served.refused.size(), 1u);
        EXPECT_EQ(served.refused[0].first, later);
        EXPECT_EQ(served.refused[0].second.rfind("Schema mismatch: Property 'score' in class 'Z' is of type ", 0),
                  0u)
            << served.refused[0].second;
        std::unique_ptr<Replica> server = c.fresh(100);
        for (const ServedChangeset& s : served.history)
            server->apply(s.changeset);
        const std::string expected = server->describe();
        EXPECT_EQ(expected.find("class_Z"), std::string::npos) << expected;
        for (size_t r : {size_t(1 - later), size_t(2)}) {
            for (bool one_per_call : {false, true})
                EXPECT_EQ(c.build_client(r, served.history, one_per_call), expected) << "replica " << r;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// A replica that had seen the erasure makes the class again with "score" of
// another type: it did not create the column concurrently with the one the
// erasure voided, so the server merges it whichever of the two comes first.
TEST(TransformConvergence, AColumnRecreatedAfterSeeingTheErasureMerges)
{
    Case c(1);
    c.make_start_file();
    c.add_replica(4, [](Group& g, sync::TableInfoCache& cache) {
        sync::erase_table(g, cache, "class_Z");
    });
    c.add_replica(2, [](Group& g, sync::TableInfoCache&) {
        g.get_table("class_Z")->add_column(type_Int, "score", true);
    });
    c.add_replica(
        3,
        [](Group& g, sync::TableInfoCache&) {
            sync::create_table(g, "class_Z")->add_column(type_String, "score", true);
        },
        {c.made[0].changesets.at(0)});
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2}, std::vector<size_t>{0, 2, 1}}) {
        SCOPED_TRACE(order[1] == 1 ? "the concurrent creation first" : "the later creation first");
        const Served served = serialize(c.made, order);
        ASSERT_TRUE(served.refused.empty()) << served.refused[0].second;
        std::unique_ptr<Replica> server = c.fresh(100);
        for (const ServedChangeset& s : served.history)
            server->apply(s.changeset);
        const std::string expected = server->describe();
        // class_Z again, with "score" a nullable string.
        const size_t z = expected.find("class_Z:");
        ASSERT_NE(z, std::string::npos) << expected;
        EXPECT_NE(expected.substr(z, expected.find('\n', z) - z).find(" score:2?"), std::string::npos) << expected;
        for (size_t r : {size_t(0), size_t(1)}) {
            for (bool one_per_call : {false, true})
                EXPECT_EQ(c.build_client(r, served.history, one_per_call), expected) << "replica " << r;
        }
    }
}

// One replica erases class C, its self link column first, and then class Z,
// in one changeset: its selection at the second erasure names a class it has
// erased. Another adds to P a link column towards Z. The column goes before
// Z in every order, and the erased selection is not restored after it: a
// SelectTable of C there would fail on every file.
TEST(TransformConvergence, LinkColumnTowardsTheSecondOfTwoErasedClassesGoesFirstInBothOrders)
{
    Case c(1);
    c.make_start_file();
    c.add_replica(2, [](Group& g, sync::TableInfoCache& cache) {
        erase_class(g, cache, "class_C");
        erase_class(g, cache, "class_Z");
    });
    c.add_replica(3, [](Group& g, sync::TableInfoCache&) {
        g.get_table("class_P")->add_column_link(type_Link, "lz", *g.get_table("class_Z"));
    });
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
        SCOPED_TRACE(order[0] == 0 ? "the erasure first" : "the link column first");
        const Served served = serialize(c.made, order);
        ASSERT_TRUE(served.refused.empty()) << served.refused[0].second;
        std::unique_ptr<Replica> server = c.fresh(100);
        for (const ServedChangeset& s : served.history)
            ASSERT_NO_THROW(server->apply(s.changeset)) << s.changeset;
        const std::string expected = server->describe();
        EXPECT_EQ(expected.find("class_C"), std::string::npos) << expected;
        EXPECT_EQ(expected.find("class_Z"), std::string::npos) << expected;
        EXPECT_EQ(expected.find("lz"), std::string::npos) << expected;
        for (size_t r : {size_t(0), size_t(1)}) {
            for (bool one_per_call : {false, true}) {
                std::string got;
                ASSERT_NO_THROW(got = c.build_client(r, served.history, one_per_call)) << "replica " << r;
                EXPECT_EQ(got, expected) << "replica " << r;
            }
        }
    }
}

} // namespace
