// Real files to damage and the harness that opens a damaged one every way
// (by path, from a buffer, in a session, as a copy) in a process of its own,
// reads it whole as an app does and tells how it went, for the tests of
// damaged files.
#ifndef TESSEL_TEST_SUPPORT_DAMAGED_FILES_HPP
#define TESSEL_TEST_SUPPORT_DAMAGED_FILES_HPP

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_type.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/image_check.hpp>
#include <tessel/index_string.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/query_counts.hpp>
#include <tessel/query_links.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include "support/accessor_support.hpp"
#include "support/child_processes.hpp"
#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/mixed_cells.hpp"
#include "support/raw_image.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel::test {

// --- Real files ---

// Tables with a column of every type, links both ways, subtables two deep,
// a search index, short, medium and long strings, big binaries, and more
// rows than a leaf holds.
inline void build_tables(Group& group, size_t rows)
{
    TableRef target = group.add_table("target");
    TableRef table = group.add_table("every");
    target->add_column(type_Int, "id");
    target->add_column(type_String, "name");
    target->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r) {
        target->set_int(0, r, int64_t(r) * int64_t(r) - 5000);
        target->set_string(1, r, std::string(r % 7, char('a' + r % 26)));
    }
    target->add_search_index(0);
    target->add_search_index(1);

    table->add_column(type_Int, "int");
    table->add_column(type_Int, "int_null", true);
    table->add_column(type_Bool, "bool");
    table->add_column(type_String, "string");
    table->add_column(type_String, "string_null", true);
    table->add_column(type_Binary, "binary");
    DescriptorRef sub;
    table->add_column(type_Table, "table", false, &sub);
    sub->add_column(type_Int, "x", nullptr, true);
    DescriptorRef subsub;
    sub->add_column(type_Table, "nested", &subsub);
    subsub->add_column(type_String, "y");
    table->add_column(type_Mixed, "mixed");
    table->add_column(type_OldDateTime, "date");
    table->add_column(type_Timestamp, "timestamp", true);
    table->add_column(type_Float, "float");
    table->add_column(type_Double, "double", true);
    table->add_column_link(type_Link, "link", *target);
    table->add_column_link(type_LinkList, "links", *target);
    target->add_column_link(type_LinkList, "back", *table);
    table->add_column(type_Timestamp, "timestamp_required");
    table->add_search_index(0);
    table->add_search_index(3);

    const size_t n = 14;
    table->add_empty_row(n);
    std::string big_binary(70000, 'b');
    for (size_t r = 0; r < n; ++r) {
        int64_t v = int64_t(r) * 7919 - 40000;
        table->set_int(0, r, v * (int64_t(1) << 20));
        if (r % 3)
            table->set_int(1, r, v);
        table->set_bool(2, r, r % 2 == 1);
        size_t len = r % 4 == 0 ? 0 : r % 4 == 1 ? 5 : r % 4 == 2 ? 40 : 200 + r;
        table->set_string(3, r, std::string(len, char('a' + r)));
        if (r % 5)
            table->set_string(4, r, std::string(len / 2, char('A' + r)));
        if (r == 4)
            table->set_binary(5, r, BinaryData(big_binary.data(), big_binary.size()));
        else {
            std::string bin(r * 3, char(r));
            table->set_binary(5, r, BinaryData(bin.data(), bin.size()));
        }
        if (r % 3 == 0) {
            TableRef subtable = table->get_subtable(6, r);
            subtable->add_empty_row(r + 1);
            for (size_t k = 0; k < r + 1; ++k) {
                if (k % 2)
                    subtable->set_int(0, k, int64_t(k * r));
                if (k == 1) {
                    TableRef nested = subtable->get_subtable(1, k);
                    nested->add_empty_row(2);
                    nested->set_string(0, 1, "nested " + std::to_string(r));
                }
            }
        }
        table->set_olddatetime(8, r, OldDateTime(v));
        if (r % 2)
            table->set_timestamp(9, r, Timestamp(v * 1000, v < 0 ? -int32_t(r) : int32_t(r)));
        table->set_float(10, r, float(v) / 3);
        if (r % 3 != 2)
            table->set_double(11, r, double(r) * 1e300);
        if (r % 2)
            table->set_link(12, r, (r * 91 + 17) % rows);
        LinkViewRef list = table->get_linklist_mutable(13, r);
        for (size_t k = 0; k < r % 4; ++k)
            list->add((r * 13 + k * 101) % rows);
        table->set_timestamp(14, r, Timestamp(v * 3, int32_t(r) * (v < 0 ? -1 : 1)));
    }
    test::fill_mixed_cells(*table, 7);
    target->get_linklist_mutable(2, 3 % rows)->add(1);
}

// A file written by a session over several commits, so that it has free
// space, a version history in its free lists and nodes of every age.
// With in_file_history, the session keeps its history in the file.
inline std::string make_session_file(const std::string& dir, size_t rows, std::vector<std::string>* earlier = nullptr,
                              bool in_file_history = false)
{
    std::string path =
        util::File::resolve(std::string(in_file_history ? "history-" : "base-") + std::to_string(rows), dir);
    auto keep = [&] {
        if (earlier)
            earlier->push_back(read_file_bytes(path));
    };
    {
        std::unique_ptr<Replication> repl =
            in_file_history ? make_in_file_history(path) : std::make_unique<test::NoHistory>(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        {
            Group& group = sg.begin_write();
            build_tables(group, rows);
            sg.commit();
        }
        keep();
        {
            Group& group = sg.begin_write();
            TableRef table = group.get_table("every");
            table->set_string(3, 2, std::string(1000, 'q'));
            table->get_subtable(6, 3)->add_empty_row(3);
            group.get_table("target")->set_string(1, rows / 2, "changed in the second commit");
            sg.commit();
        }
        keep();
        {
            Group& group = sg.begin_write();
            group.get_table("every")->move_last_over(1);
            TableRef extra = group.add_table("extra");
            extra->add_column(type_String, "s");
            extra->add_column(type_String, "medium");
            extra->add_empty_row(3);
            extra->set_string(0, 2, std::string(70, 'e'));
            extra->set_string(1, 1, std::string(30, 'm'));
            sg.commit();
        }
    }
    return read_file_bytes(path);
}

// A compact file in streaming form, as a copy writes it.
inline std::string make_written_file(const std::string& dir, size_t rows)
{
    std::string path = util::File::resolve("written-" + std::to_string(rows), dir);
    Group group;
    build_tables(group, rows);
    group.write_to_path(path);
    return read_file_bytes(path);
}

// A column of a top-level table, where the file's layout puts it: the
// column's root, and its search index's root after it when it has one.
struct ColumnPlace {
    int type;
    uint64_t root;
    uint64_t index;
};

inline std::vector<ColumnPlace> column_places(const std::string& b)
{
    std::vector<ColumnPlace> places;
    Image img{b};
    uint64_t top = live_top_ref(b);
    if (top == 0)
        return places;
    uint64_t tables = uint64_t(img.get(top, 1));
    for (size_t t = 0; t < img.size(tables); ++t) {
        uint64_t table = uint64_t(img.get(tables, t));
        uint64_t spec = uint64_t(img.get(table, 0)), columns = uint64_t(img.get(table, 1));
        uint64_t types = uint64_t(img.get(spec, 0)), attributes = uint64_t(img.get(spec, 2));
        size_t slot = 0;
        for (size_t c = 0; c < img.size(types); ++c) {
            bool indexed = (img.get(attributes, c) & col_attr_Indexed) != 0;
            uint64_t root = uint64_t(img.get(columns, slot));
            places.push_back({int(img.get(types, c)), root, indexed ? uint64_t(img.get(columns, slot + 1)) : 0});
            slot += 1 + indexed;
        }
    }
    return places;
}

// The nodes of a search index: its index nodes, each slot of its leaves,
// and the leaves of its row lists.
struct IndexNodes {
    std::vector<uint64_t> nodes;
    std::vector<std::pair<uint64_t, size_t>> leaf_slots;
    std::vector<uint64_t> list_leaves;
};

inline void collect_index(const Image& img, uint64_t node, IndexNodes& out)
{
    out.nodes.push_back(node);
    bool inner = img.inner(node);
    for (size_t k = 1; k < img.size(node); ++k) {
        int64_t slot = img.get(node, k);
        if (inner) {
            collect_index(img, uint64_t(slot), out);
            continue;
        }
        out.leaf_slots.push_back({node, k});
        if ((slot & 1) != 0)
            continue;
        if (Array::get_context_flag_from_header(img.header(uint64_t(slot))))
            collect_index(img, uint64_t(slot), out);
        else
            img.leaves(uint64_t(slot), out.list_leaves);
    }
}

// --- Reading whole ---

// A name as one word.
inline std::string word_of(StringData s)
{
    std::string out;
    for (char ch : std::string(s)) {
        if (std::isalnum(uint8_t(ch)) || ch == '_')
            out += ch;
        else
            out += util::format("%%%1", int(uint8_t(ch)));
    }
    return out.empty() ? "-" : out;
}

// What a reader got, value by value, each named by where it was read.
using Values = std::vector<std::string>;

// In the child: a value a type cannot hold, or a null where its column
// allows none, is a broken promise of the stand-ins, reported as such.
[[noreturn]] inline void fail_case(const char* what);

inline std::string bytes_of(const char* data, size_t size)
{
    return std::to_string(size) + ":" + std::to_string(std::hash<std::string>()(std::string(data, size)));
}

// As an app reads: every value through the getter of its type, a
// timestamp's seconds and nanoseconds, a string's and a binary's bytes, a
// mixed cell's value, a subtable's rows, each link list's entries; a
// column without nulls never hands out one.
inline void read_table(Table& table, int depth, Values& out)
{
    if (depth > 4)
        return;
    const std::string at = "d" + std::to_string(depth) + " ";
    size_t cols = table.get_column_count();
    for (size_t c = 0; c < cols; ++c) {
        out.push_back(at + "column " + std::to_string(c) + " " + word_of(table.get_column_name(c)) +
                      (table.has_search_index(c) ? " indexed" : ""));
        DataType type = table.get_column_type(c);
        bool nullable = table.is_nullable(c);
        for (size_t r = 0; r < table.size(); ++r) {
            std::ostringstream v;
            v << std::setprecision(17) << at << c << "," << r << " ";
            switch (type) {
                case type_Int:
                    if (nullable) {
                        auto x = table.get<util::Optional<int64_t>>(c, r);
                        v << (x ? std::to_string(*x) : "null");
                    }
                    else
                        v << table.get_int(c, r);
                    break;
                case type_OldDateTime:
                    v << table.get_olddatetime(c, r).get_olddatetime();
                    break;
                case type_Bool:
                    if (nullable) {
                        auto x = table.get<util::Optional<bool>>(c, r);
                        v << (x ? (*x ? "true" : "false") : "null");
                    }
                    else
                        v << table.get_bool(c, r);
                    break;
                case type_Float:
                    if (nullable) {
                        auto x = table.get<util::Optional<float>>(c, r);
                        if (x)
                            v << *x;
                        else
                            v << "null";
                    }
                    else
                        v << table.get_float(c, r);
                    break;
                case type_Double:
                    if (nullable) {
                        auto x = table.get<util::Optional<double>>(c, r);
                        if (x)
                            v << *x;
                        else
                            v << "null";
                    }
                    else
                        v << table.get_double(c, r);
                    break;
                case type_String: {
                    StringData s = table.get_string(c, r);
                    if (s.is_null() && !nullable)
                        fail_case("a string column without nulls read null");
                    v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                    break;
                }
                case type_Binary: {
                    BinaryData s = table.get_binary(c, r);
                    if (s.is_null() && !nullable)
                        fail_case("a binary column without nulls read null");
                    v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                    break;
                }
                case type_Timestamp: {
                    Timestamp t = table.get_timestamp(c, r);
                    if (t.is_null() && !nullable)
                        fail_case("a timestamp column without nulls read null");
                    if (t.is_null())
                        v << "null";
                    else
                        v << t.get_seconds() << "s " << t.get_nanoseconds() << "ns";
                    break;
                }
                case type_Table: {
                    v << "rows " << table.get_subtable_size(c, r);
                    TableRef sub = table.get_subtable(c, r);
                    if (sub)
                        read_table(*sub, depth + 1, out);
                    break;
                }
                case type_Mixed: {
                    Mixed m = table.get_mixed(c, r);
                    v << "type " << int(m.get_type()) << " ";
                    switch (m.get_type()) {
                        case type_Int:
                            v << m.get_int();
                            break;
                        case type_Bool:
                            v << m.get_bool();
                            break;
                        case type_Float:
                            v << m.get_float();
                            break;
                        case type_Double:
                            v << m.get_double();
                            break;
                        case type_OldDateTime:
                            v << m.get_olddatetime().get_olddatetime();
                            break;
                        case type_Timestamp: {
                            Timestamp t = m.get_timestamp();
                            if (t.is_null())
                                v << "null";
                            else
                                v << t.get_seconds() << "s " << t.get_nanoseconds() << "ns";
                            break;
                        }
                        case type_String: {
                            StringData s = m.get_string();
                            v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                            break;
                        }
                        case type_Binary: {
                            BinaryData s = m.get_binary();
                            v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                            break;
                        }
                        case type_Table: {
                            TableRef sub = table.get_subtable(c, r);
                            if (sub)
                                read_table(*sub, depth + 1, out);
                            break;
                        }
                        default:
                            break;
                    }
                    break;
                }
                case type_Link:
                    v << table.get_link(c, r);
                    break;
                case type_LinkList: {
                    ConstLinkViewRef list = table.get_linklist(c, r);
                    v << "[";
                    for (size_t k = 0; k < list->size(); ++k)
                        v << list->get_target_row_index(k) << " ";
                    v << "]";
                    break;
                }
                default:
                    break;
            }
            out.push_back(v.str());
        }
        // A search through the index reads its nodes.
        if (table.has_search_index(c) && table.size() > 0) {
            if (type == type_String)
                out.push_back(at + "find " + std::to_string(c) + " " +
                              std::to_string(table.find_first_string(c, table.get_string(c, table.size() / 2))));
            else if (type == type_Int && !nullable)
                out.push_back(at + "find " + std::to_string(c) + " " +
                              std::to_string(table.find_first_int(c, table.get_int(c, table.size() / 2))));
        }
    }
    if (depth == 0) {
        for (size_t r = 0; r < table.size(); ++r)
            out.push_back("backlinks " + std::to_string(r) + " " + std::to_string(table.get_backlink_count(r, false)));
        // A sort through a link reads the targets' values by the links.
        for (size_t c = 0; c < cols; ++c) {
            if (table.get_column_type(c) != type_Link || table.get_link_target(c)->get_column_count() < 2)
                continue;
            ViewDescriptorChain chain;
            chain.append_sort(SortDescriptor(table, {{c, 1}}));
            TableView sorted = Query(table).find_all(chain);
            std::string order = "sorted by " + std::to_string(c) + ":";
            for (size_t i = 0; i < sorted.size(); ++i)
                order += " " + std::to_string(sorted.get_source_ndx(i));
            out.push_back(order);
        }
    }
}

inline Values read_group(Group& group)
{
    Values out;
    for (size_t i = 0; i < group.size(); ++i) {
        out.push_back("table " + word_of(group.get_table_name(i)));
        read_table(*group.get_table(i), 0, out);
    }
    return out;
}

// The searches an app makes over a table: string, numeric and `contains`
// conditions counted and found, aggregates of the table and of a view, a
// sort by each column that sorts, lookups through each search index, and
// the backlinks of every target row walked back to their origin rows.
inline void query_table(Table& table, Values& out)
{
    size_t cols = table.get_column_count();
    size_t n = table.size();
    auto put = [&](size_t c, const char* what, auto value) {
        std::ostringstream v;
        v << std::setprecision(17) << "query " << c << " " << what << " " << value;
        out.push_back(v.str());
    };
    for (size_t c = 0; c < cols; ++c) {
        DataType type = table.get_column_type(c);
        bool sorts = false;
        switch (type) {
            case type_Int: {
                put(c, "> 0", Query(table).greater(c, int64_t(0)).count());
                put(c, "!= 7", Query(table).not_equal(c, int64_t(7)).find_all().size());
                put(c, "sum", table.sum_int(c));
                put(c, "max", table.maximum_int(c));
                put(c, "min", table.minimum_int(c));
                put(c, "average", table.average_int(c));
                TableView view = Query(table).less(c, int64_t(1) << 40).find_all();
                put(c, "view sum", view.sum_int(c));
                put(c, "view max", view.maximum_int(c));
                sorts = true;
                break;
            }
            case type_Bool:
                put(c, "== true", Query(table).equal(c, true).count());
                break;
            case type_String:
                put(c, "contains a", Query(table).contains(c, "a").count());
                put(c, "contains bC", Query(table).contains(c, "bC", false).count());
                put(c, "begins ne", Query(table).begins_with(c, "ne").count());
                put(c, "== ''", Query(table).equal(c, "").count());
                put(c, "!= x", Query(table).not_equal(c, "x", false).find_all().size());
                sorts = true;
                break;
            case type_Binary:
                put(c, "contains b", Query(table).contains(c, BinaryData("b", 1)).count());
                break;
            case type_Float:
                put(c, "sum", table.sum_float(c));
                put(c, "max", table.maximum_float(c));
                put(c, "> 0.5", Query(table).greater(c, 0.5f).count());
                sorts = true;
                break;
            case type_Double:
                put(c, "sum", table.sum_double(c));
                put(c, "min", table.minimum_double(c));
                put(c, "average", table.average_double(c));
                put(c, "< 1e305", Query(table).less(c, 1e305).count());
                sorts = true;
                break;
            case type_Timestamp: {
                put(c, "> 0", Query(table).greater(c, Timestamp(0, 0)).count());
                Timestamp max = table.maximum_timestamp(c);
                put(c, "max", max.is_null() ? std::string("null") : std::to_string(max.get_seconds()));
                sorts = true;
                break;
            }
            case type_Link:
            case type_LinkList: {
                TableRef target = table.get_link_target(c);
                for (size_t r = 0; r < target->size(); ++r) {
                    size_t count = target->get_backlink_count(r, table, c);
                    std::string origins;
                    for (size_t k = 0; k < count; ++k) {
                        size_t origin = target->get_backlink(r, table, c, k);
                        origins += " " + std::to_string(origin);
                        if (type == type_Link && origin < n)
                            origins += "->" + std::to_string(table.get_link(c, origin));
                    }
                    put(c, "backlinks", std::to_string(r) + ":" + origins);
                }
                if (target->size() > 0)
                    put(c, "links to 0", Query(table).links_to(c, Row(target.get(), 0)).count());
                break;
            }
            default:
                break;
        }
        if (sorts) {
            ViewDescriptorChain chain;
            chain.append_sort(SortDescriptor(table, {{c}}));
            TableView sorted = Query(table).find_all(chain);
            std::string order;
            for (size_t i = 0; i < sorted.size(); i += 1 + sorted.size() / 8)
                order += " " + std::to_string(sorted.get_source_ndx(i));
            put(c, "sorted", order);
        }
        if (table.has_search_index(c) && n > 0) {
            if (type == type_String)
                put(c, "indexed ==", Query(table).equal(c, table.get_string(c, n - 1)).find_all().size());
            else if (type == type_Int && !table.is_nullable(c))
                put(c, "indexed ==", Query(table).equal(c, table.get_int(c, n - 1)).count());
        }
    }
}

// One table's first outcome in read_on: "read", "read marked" (its reads
// met damage they could not refuse) or "refused", and the values it read.
struct TableRead {
    std::string outcome;
    Values values;
};

using Reads = std::vector<TableRead>;

// Reads every table whole and searches it, as an app that catches
// InvalidDatabase does: a table refused is passed over and the others read
// on; then all again, backwards and forwards, where a table that was
// refused refuses again and one that was read reads the same. Returns each
// table's first outcome.
inline Reads read_on(Group& group)
{
    size_t n = group.size();
    Reads first(n);
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t k = 0; k < n; ++k) {
            size_t i = pass == 1 ? n - 1 - k : k;
            bool marked_before = group.get_alloc().met_damage();
            TableRead got;
            try {
                got.values.push_back("table " + word_of(group.get_table_name(i)));
                TableRef table = group.get_table(i);
                read_table(*table, 0, got.values);
                query_table(*table, got.values);
                got.outcome = !marked_before && group.get_alloc().met_damage() ? "read marked" : "read";
            }
            catch (const InvalidDatabase&) {
                got = {"refused", {}};
            }
            if (pass == 0)
                first[i] = std::move(got);
        }
    }
    return first;
}

// Where a child tells its reads: beside the case's file.
inline std::string reads_path(const std::string& case_path)
{
    return case_path + ".reads";
}

// In the child: what read_on returned, for the parent to compare; only the
// first reads of a case are told.
inline void tell_reads(const Reads& reads, const std::string& case_path)
{
    std::string path = reads_path(case_path);
    if (util::File::exists(path))
        return;
    std::ofstream file(path, std::ios::binary);
    for (const TableRead& t : reads) {
        file << "= " << t.outcome << "\n";
        for (const std::string& v : t.values)
            file << v << "\n";
    }
}

// In the parent: what the child told, or none when it told nothing.
inline Reads told_reads(const std::string& case_path)
{
    Reads reads;
    std::ifstream file(reads_path(case_path), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 2, "= ") == 0)
            reads.push_back({line.substr(2), {}});
        else if (!reads.empty())
            reads.back().values.push_back(line);
    }
    return reads;
}

// A small write to the first table: a new row and a changed cell.
inline void write_some(Group& group)
{
    if (group.size() == 0) {
        group.add_table("new")->add_column(type_Int, "i");
        return;
    }
    TableRef table = group.get_table(group.size() - 1);
    size_t row = table->add_empty_row();
    for (size_t c = 0; c < table->get_column_count(); ++c) {
        if (table->get_column_type(c) == type_String)
            table->set_string(c, row, "written over damage");
        else if (table->get_column_type(c) == type_Int)
            table->set_int(c, row, 1234567);
    }
    if (table->size() > 1)
        table->move_last_over(0);
}

// Changes that meet damage between two structures: indexed cells set anew
// (the index drops the old value's entry), links set and removed from both
// sides (the backlinks follow) and rows removed (their links, backlinks and
// index entries go).
inline void write_over(Group& group)
{
    for (size_t i = 0; i < group.size(); ++i) {
        TableRef table = group.get_table(i);
        size_t n = table->size();
        for (size_t c = 0; c < table->get_column_count(); ++c) {
            DataType type = table->get_column_type(c);
            bool indexed = table->has_search_index(c);
            for (size_t r = 0; r < n; r += 1 + n / 32) {
                if (type == type_Int && indexed)
                    table->set_int(c, r, int64_t(r) * 31 + 7);
                else if (type == type_String && indexed)
                    table->set_string(c, r, "over " + std::to_string(r % 5));
                else if (type == type_Link && table->get_link_target(c)->size() > 0)
                    table->set_link(c, r, (r + 1) % table->get_link_target(c)->size());
                else if (type == type_LinkList) {
                    LinkViewRef list = table->get_linklist_mutable(c, r);
                    if (list->size() > 0)
                        list->remove(list->size() - 1);
                    else if (table->get_link_target(c)->size() > 0)
                        list->add(r % table->get_link_target(c)->size());
                }
            }
        }
    }
    for (size_t i = 0; i < group.size(); ++i) {
        TableRef table = group.get_table(i);
        if (table->size() > 2) {
            table->move_last_over(0);
            table->remove(table->size() / 2);
        }
    }
}

// --- One case in a process of its own ---

enum class Way { path, buffer, session, copy };

inline const char* way_name(Way way)
{
    switch (way) {
        case Way::path:
            return "Group(path)";
        case Way::buffer:
            return "Group(buffer)";
        case Way::session:
            return "session";
        default:
            return "copy";
    }
}

inline constexpr Way all_ways[] = {Way::path, Way::buffer, Way::session, Way::copy};

// A case's guard against a hang: 20 times the longest case at rest (a
// session's, about 0.25 s of processor time optimised and 1 s under the
// sanitizer). It counts the case's own processor time, which other work on
// a loaded machine does not stretch; a case blocked without spinning meets
// a clock only at twelve times as long.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr unsigned case_seconds = 20;
#else
inline constexpr unsigned case_seconds = 5;
#endif

inline constexpr size_t case_memory = 256u << 20;

// In the forked child of a case, before it runs: its standard error goes
// down the pipe, a limit on its processor time ends a hang (an alarm one
// that waits), syncs are skipped (the switch is the
// process's, and the tests that run after this one in the same process
// count syncs), and its address space is what the process has mapped
// already plus the case's own.
inline void enter_case_child(int fds[2], unsigned seconds)
{
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    rlimit cpu;
    cpu.rlim_cur = seconds;
    cpu.rlim_max = seconds + 1;
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::alarm(seconds * 12);
    disable_sync_to_disk();
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + case_memory;
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    test::report_crashes();
}

// The history a session of the file keeps, as the file's top array names
// it (none when that slot is damaged past reading).
inline std::unique_ptr<Replication> history_of(const std::string& bytes, const std::string& path)
{
    uint64_t top = live_top_ref(bytes);
    if (top != 0 && Array::get_size_from_header(bytes.data() + top) > 7) {
        size_t width;
        size_t pos = slot_pos(bytes, top, 7, width);
        uint64_t type = 0;
        if (width >= 1 && width <= 8 && pos + width <= bytes.size())
            std::memcpy(&type, bytes.data() + pos, width);
        if (type == 2 * Replication::hist_InFile + 1)
            return make_in_file_history(path);
    }
    return std::make_unique<test::NoHistory>(path);
}

// Whether a case opens without the open's walk of the whole image, so that
// only the reads meet the damage.
enum class Walk { done, skipped };

// In the child: a broken promise of the refusal, reported as such.
[[noreturn]] inline void fail_case(const char* what)
{
    std::fprintf(stderr, "threw %s\n", what);
    std::fflush(stderr);
    ::_exit(11);
}

// Whether a refusal cut a change short: the group keeps the mark then. A
// refusal of a read (an accessor's build) changed nothing, and the mark is
// forgotten once reported.
inline bool cut_short(const Group& group)
{
    return group.met_damage();
}

// After a refusal the app writes on in the same transaction, as one that
// caught the error would: when the refusal cut a change short, every further
// change is refused before it meets what the first one left half done; reads
// go on either way.
inline void write_after_refusal(Group& group)
{
    const bool refuse_all = cut_short(group);
    const std::function<void(Group&)> writes[] = {write_some, write_over, write_some};
    for (const auto& write : writes) {
        try {
            write(group);
            if (refuse_all)
                fail_case("a change after a refusal went through");
        }
        catch (const InvalidDatabase&) {
        }
        try {
            read_group(group);
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// Writes over the damage in a write transaction. A refusal leaves the file
// byte for byte as it was, refuses the commit of the change it cut short, and
// leaves the session able to read again; then it is passed on. Which way the
// transaction ends after the refusal (a commit, one that keeps reading, or a
// rollback) follows the case's bytes.
inline void write_over_in_session(SharedGroup& sg, const std::string& path, size_t ending)
{
    std::string before = read_file_bytes(path);
    Group& group = sg.begin_write();
    try {
        write_over(group);
    }
    catch (const InvalidDatabase&) {
        write_after_refusal(group);
        switch (ending % 3) {
            case 0:
            case 1:
                try {
                    if (ending % 3 == 0)
                        sg.commit();
                    else
                        sg.commit_keep_reading();
                    fail_case("a change cut short by a refusal was committed");
                }
                catch (const InvalidDatabase&) {
                }
                break;
            default:
                sg.rollback();
        }
        if (read_file_bytes(path) != before)
            fail_case("a refused write transaction changed the file");
        if (sg.get_transact_stage() == SharedGroup::transact_Writing)
            fail_case("a refused commit left the transaction writing");
        if (sg.get_transact_stage() == SharedGroup::transact_Ready)
            sg.begin_read();
        try {
            // The session's one group, reading again.
            read_group(group);
        }
        catch (const InvalidDatabase&) {
        }
        sg.end_read();
        throw;
    }
    sg.commit();
}

// Compacts the file. A copy that meets damage leaves the file as it was and
// the session reading, able to read again; then the refusal is passed on.
inline void compact_in_session(SharedGroup& sg, const std::string& path)
{
    std::string before = read_file_bytes(path);
    try {
        sg.compact();
    }
    catch (const InvalidDatabase&) {
        if (!sg.is_attached())
            fail_case("a compaction put in the file's place a copy that its open refused");
        if (read_file_bytes(path) != before)
            fail_case("a refused compaction changed the file");
        sg.end_read();
        try {
            read_group(const_cast<Group&>(sg.begin_read()));
        }
        catch (const InvalidDatabase&) {
        }
        sg.end_read();
        throw;
    }
}

// In the child: opens and reads the damaged file one way (and commits on it
// in a session). Exit 0: read; 10: refused with InvalidDatabase (or, for a
// history schema from the future, IncompatibleHistories); 11: threw
// something else, whose message went to standard error.
// Without the open's walk the case only reads: a write over damage the
// walk would have refused (nodes that overlap, free space over a node) is
// the walk's to keep out.
inline void read_only_case(Way way, const std::string& bytes, const std::string& path)
{
    if (way == Way::buffer) {
        Group group(BinaryData(bytes.data(), bytes.size()), false);
        tell_reads(read_on(group), path);
        return;
    }
    write_file(path, bytes);
    if (way == Way::session) {
        std::unique_ptr<Replication> repl = history_of(bytes, path);
        SharedGroup sg(*repl);
        tell_reads(read_on(const_cast<Group&>(sg.begin_read())), path);
        sg.end_read();
        return;
    }
    Group group(path);
    tell_reads(read_on(group), path);
}

[[noreturn]] inline void run_case(Way way, const std::string& bytes, const std::string& dir, bool reads_only)
{
    std::string path = util::File::resolve("case", dir);
    try {
        if (reads_only) {
            read_only_case(way, bytes, path);
            ::_exit(0);
        }
        switch (way) {
            case Way::path: {
                write_file(path, bytes);
                Group group(path);
                tell_reads(read_on(group), path);
                try {
                    write_over(group);
                }
                catch (const InvalidDatabase& e) {
                    const bool was_cut_short = cut_short(group);
                    write_after_refusal(group);
                    // A change cut short: no image of it may be written.
                    if (was_cut_short) {
                        try {
                            group.write_to_path(path + ".copy");
                            fail_case("an image was written after a refused change");
                        }
                        catch (const InvalidDatabase&) {
                        }
                    }
                    throw;
                }
                group.write_to_path(path + ".copy");
                break;
            }
            case Way::buffer: {
                Group group(BinaryData(bytes.data(), bytes.size()), false);
                tell_reads(read_on(group), path);
                break;
            }
            case Way::copy: {
                // Writing a copy follows every ref of the image; the copy
                // reads as the file.
                write_file(path, bytes);
                Group(path).write_to_path(path + ".copy");
                Group copy(path + ".copy");
                tell_reads(read_on(copy), path);
                break;
            }
            case Way::session: {
                write_file(path, bytes);
                std::unique_ptr<Replication> repl = history_of(bytes, path);
                SharedGroup sg(*repl);
                tell_reads(read_on(const_cast<Group&>(sg.begin_read())), path);
                sg.end_read();
                write_some(sg.begin_write());
                sg.commit();
                read_group(const_cast<Group&>(sg.begin_read()));
                sg.end_read();
                write_over_in_session(sg, path, std::hash<std::string>()(bytes));
                compact_in_session(sg, path);
                read_group(const_cast<Group&>(sg.begin_read()));
                sg.end_read();
                break;
            }
        }
    }
    catch (const InvalidDatabase& e) {
        std::fprintf(stderr, "refused: %s\n", e.message());
        std::fflush(stderr);
        ::_exit(10);
    }
    catch (const IncompatibleHistories& e) {
        // A history slot damaged into naming another kind of history, or a
        // schema newer than this code's, reads as a file of that kind.
        std::fprintf(stderr, "refused: %s\n", e.message());
        std::fflush(stderr);
        ::_exit(10);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "threw %s\n", e.what());
        std::fflush(stderr);
        ::_exit(11);
    }
    ::_exit(0);
}

struct Outcome {
    enum Kind { read, refused, threw, ended } kind;
    std::string where; // for the last two: what threw or ended it, and where
    // What the first read of each table got (read_on), when the reads ended.
    Reads reads = Reads();
};

inline std::string describe_signal_or_exit(int status)
{
    if (test::killed_by(status, SIGXCPU))
        return "hang over " + std::to_string(case_seconds) + " s of processor time";
    if (test::killed_by(status, SIGALRM))
        return "hang over " + std::to_string(case_seconds * 12) + " s";
    return test::describe_wait_status(status);
}

// The line of a child's standard error that says where it ended.
inline std::string where_it_ended(const std::string& err, int status)
{
    static const std::regex located(R"(([A-Za-z_0-9]+\.(cpp|hpp):[0-9]+))");
    std::string how = describe_signal_or_exit(status);
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("SUMMARY:") != std::string::npos || line.find("runtime error") != std::string::npos ||
            line.find("Assertion failed") != std::string::npos || line.find("threw ") == 0 ||
            line.find("Unreachable") != std::string::npos || line.find("terminate") != std::string::npos) {
            std::smatch m;
            std::string at = std::regex_search(line, m, located) ? m[1].str() : "";
            std::string text = line.substr(0, 120);
            return how + " at " + at + ": " + text;
        }
    }
    // A crash report's frames: the first in the engine's own code.
    std::istringstream frames(err);
    while (std::getline(frames, line)) {
        // Frames name functions mangled or not, after the crash handler's own.
        auto at = line.find("tessel::");
        if (at == std::string::npos)
            at = line.find("6tessel");
        if (at != std::string::npos && line.find("tessel::test") == std::string::npos &&
            line.find("6tessel4test") == std::string::npos)
            return how + " in " + line.substr(at, 100);
    }
    return how;
}

inline Outcome run_in_child(Way way, const std::string& bytes, const std::string& dir, test::ChildProcesses& children,
                     Walk walk = Walk::done)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {Outcome::ended, "pipe failed"};
    pid_t pid = children.fork();
    if (pid == 0) {
        enter_case_child(fds, case_seconds);
        _impl::set_image_walk_skipped(walk == Walk::skipped);
        run_case(way, bytes, dir, walk == Walk::skipped);
    }
    ::close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && err.size() < (1u << 20))
            err.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = children.wait(pid);
    Reads reads = told_reads(util::File::resolve("case", dir));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {Outcome::read, "", reads};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 10)
        return {Outcome::refused, err.substr(0, err.find('\n')), reads};
    // TESSEL_FUZZ_VERBOSE shows the whole report of each case that failed.
    // The sanitizers' reports end the process with 1.
    bool failed = !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10));
    if (failed && std::getenv("TESSEL_FUZZ_VERBOSE"))
        std::fprintf(stderr, "--- %s\n%s\n---\n", way_name(way), err.substr(0, 6000).c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 11)
        return {Outcome::threw, where_it_ended(err, status)};
    return {Outcome::ended, where_it_ended(err, status)};
}

// --- Cases kept as damage done by hand to a real file ---

// The table with a column of each type, and its columns' slots: the search
// indexes of columns 0 and 3 follow them.
inline constexpr size_t every = 1;

constexpr size_t slot_of(size_t column)
{
    return column + (column > 0) + (column > 3);
}

struct KeptCase {
    const char* name;
    std::function<void(RawImage&)> damage;
};

// Where the reads of a damaged file differ from those of its base, value by
// value: each table reads as the base does, is refused, or reads stand-ins
// that marked its transaction. Empty when none differs otherwise; else the
// first value each table read otherwise, with the base's.
inline std::string unmarked_wrong_reads(const Reads& want, const Reads& got)
{
    if (want.size() != got.size())
        return "read " + std::to_string(got.size()) + " tables of " + std::to_string(want.size());
    std::string wrong;
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i].outcome != "read")
            continue;
        const Values &w = want[i].values, &g = got[i].values;
        size_t k = 0;
        while (k < w.size() && k < g.size() && w[k] == g[k])
            ++k;
        if (k < w.size() || k < g.size())
            wrong += "table " + std::to_string(i) + " read " + (k < g.size() ? g[k] : "no more") + " for " +
                     (k < w.size() ? w[k] : "no more") + " unmarked; ";
    }
    return wrong;
}

// Each case's damage of the base, opened, read, written over, copied and
// compacted every way: each way refuses where it meets the damage, or
// reads and writes the file through (the open reads no more of the file
// than it needs, so damage no step reads goes unseen), and the process
// goes on. Each table reads on after a refusal: as the base reads, or
// refused, or marked. A way that refused leaves the file as it was: no
// commit that met the damage went through. The reads alone do the same.
inline void expect_every_way_refuses_or_reads(const std::string& base, const std::vector<KeptCase>& cases)
{
    test::ChildProcesses children;
    std::map<std::pair<Way, Walk>, Reads> base_reads;
    for (Way way : all_ways) {
        for (Walk walk : {Walk::done, Walk::skipped}) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, base, case_dir.path(), children, walk);
            ASSERT_EQ(out.kind, Outcome::read) << way_name(way) << ": " << out.where;
            base_reads[{way, walk}] = out.reads;
        }
    }
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawImage img{base};
        c.damage(img);
        ASSERT_NE(img.bytes, base);
        auto expect_reads = [&](const Reads& base_reads, const Outcome& out, const std::string& how) {
            if (!out.reads.empty()) {
                EXPECT_EQ(unmarked_wrong_reads(base_reads, out.reads), "") << how;
            }
        };
        for (Way way : all_ways) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, img.bytes, case_dir.path(), children);
            EXPECT_TRUE(out.kind == Outcome::refused || out.kind == Outcome::read)
                << way_name(way) << ": " << out.where;
            expect_reads(base_reads[{way, Walk::done}], out, way_name(way));
            // A session commits once before it writes over the damage.
            if (out.kind == Outcome::refused && way != Way::buffer && way != Way::session) {
                EXPECT_EQ(read_file_bytes(case_dir.path("case")), img.bytes) << way_name(way) << " changed the file";
            }
            test::TempDir unwalked_dir;
            out = run_in_child(way, img.bytes, unwalked_dir.path(), children, Walk::skipped);
            EXPECT_TRUE(out.kind == Outcome::refused || out.kind == Outcome::read)
                << way_name(way) << ", the walk skipped: " << out.where;
            expect_reads(base_reads[{way, Walk::skipped}], out, std::string(way_name(way)) + ", the walk skipped");
        }
    }
}

// The root of a tree at that slot of the target table's columns, an inner
// node in a file of 1500 rows.
inline uint64_t inner_root_of_target(RawImage& img, size_t slot)
{
    uint64_t root = img.slot(img.columns(0), slot);
    EXPECT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
    EXPECT_GT(Array::get_size_from_header(img.header(root)), 3u);
    return root;
}

// --- Files and changes for damage met by a write ---

// A file of two tables, linked both ways and indexed, written by a session
// with the in-file history (so that a write can also roll back and go on
// reading). Origin row r links, and lists, the target row link_of(r): by
// default row r, and row 19 - r in its list.
inline std::string make_linked_file(const std::string& dir, size_t (*link_of)(size_t) = nullptr)
{
    std::string path = util::File::resolve("linked", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef target = group.add_table("target");
    TableRef origin = group.add_table("origin");
    target->add_column(type_Int, "id");
    target->add_column(type_String, "name");
    target->add_search_index(0);
    origin->add_column_link(type_Link, "link", *target);
    origin->add_column_link(type_LinkList, "links", *target);
    target->add_empty_row(20);
    origin->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r) {
        target->set_int(0, r, int64_t(r) * 1000);
        target->set_string(1, r, "name " + std::to_string(r));
        origin->set_link(0, r, link_of ? link_of(r) : r);
        origin->get_linklist_mutable(1, r)->add(link_of ? link_of(r) : 19 - r);
    }
    sg.commit();
    return read_file_bytes(path);
}

// The leaves of the first column of the type in the file's layout.
inline uint64_t first_leaf_of(const std::string& b, int type, bool index = false)
{
    for (const ColumnPlace& place : column_places(b)) {
        if (place.type == type && (!index || place.index != 0)) {
            std::vector<uint64_t> leaves;
            Image{b}.leaves(index ? place.index : place.root, leaves);
            return leaves.front();
        }
    }
    ADD_FAILURE() << "no column of type " << type;
    return 0;
}

struct RefusedChange {
    const char* name;
    std::function<void(std::string&)> damage;
    // A change that meets the damage, in a write transaction of the group.
    std::function<void(Group&)> change;
};

inline const size_t linked_target = 0, linked_origin = 1;

// Each case's damage done to a copy of the base, in a file of its own, and
// what `run` returns for it in a fresh process: "" when all held.
inline void expect_each_case(const std::string& base, const std::vector<RefusedChange>& cases,
                      const std::function<std::string(const RefusedChange&, const std::string&)>& run)
{
    for (const RefusedChange& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = base;
        c.damage(bytes);
        EXPECT_NE(bytes, base);
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        EXPECT_EQ(test::in_fresh_process([&] { return run(c, path); }), "");
    }
}

// A file of one table whose cells name nodes of their own: a value too big
// for a leaf of values (row 2) and lists of links, beside integers a copy
// must carry over as they are, some of them even and past the file's end
// as refs would be, and an indexed column. Written by a session with
// the in-file history.
inline std::string make_valued_file(const std::string& dir)
{
    std::string path = util::File::resolve("valued", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef table = group.add_table("valued");
    table->add_column(type_Int, "count");
    table->add_column(type_Binary, "blob");
    table->add_column(type_String, "name");
    table->add_column_link(type_LinkList, "links", *table);
    table->add_column(type_Int, "id");
    table->add_column(type_Float, "ratio");
    table->add_search_index(4);
    table->add_empty_row(20);
    const std::string big(70000, 'b');
    for (size_t r = 0; r < 20; ++r) {
        // Even values past the file's end too, where refs would lie.
        table->set_int(0, r, int64_t(r) * 1000 + (r % 2 ? 0 : int64_t(r) << 24));
        std::string small(r, char('a' + r));
        table->set_binary(1, r, r == 2 ? BinaryData(big) : BinaryData(small));
        table->set_string(2, r, "name " + std::to_string(r));
        table->get_linklist_mutable(3, r)->add((r * 7) % 20);
        table->set_int(4, r, int64_t(r));
        table->set_float(5, r, float(r) / 3);
    }
    sg.commit();
    return read_file_bytes(path);
}

// Every cell of every table, one line each, and the tables' sizes.
inline std::vector<std::string> cells_of(Group& group)
{
    std::vector<std::string> cells;
    for (size_t t = 0; t < group.size(); ++t) {
        TableRef table = group.get_table(t);
        cells.push_back(std::string(group.get_table_name(t)) + " " + std::to_string(table->size()));
        for (size_t c = 0; c < table->get_column_count(); ++c) {
            for (size_t r = 0; r < table->size(); ++r) {
                std::string cell = std::to_string(t) + "." + std::to_string(c) + "." + std::to_string(r) + " ";
                switch (table->get_column_type(c)) {
                    case type_Int:
                        cell += std::to_string(table->get_int(c, r));
                        break;
                    case type_String:
                        cell += std::string(table->get_string(c, r));
                        break;
                    case type_Float:
                        cell += std::to_string(table->get_float(c, r));
                        break;
                    case type_Binary: {
                        BinaryData bin = table->get_binary(c, r);
                        cell += std::to_string(bin.size()) + ":" + std::string(bin.data(), std::min<size_t>(bin.size(), 8));
                        break;
                    }
                    case type_LinkList: {
                        ConstLinkViewRef list = table->get_linklist(c, r);
                        for (size_t k = 0; k < list->size(); ++k)
                            cell += std::to_string(list->get_target_row_index(k)) + ",";
                        break;
                    }
                    default:
                        break;
                }
                cells.push_back(cell);
            }
        }
    }
    return cells;
}

struct DamagedNode {
    const char* name;
    std::function<void(std::string&)> damage;
};

// The flags byte of the first leaf of the file's first integer column,
// which has no index: has-refs set, the width type not bits, the
// inner-node bit set.
inline void set_flags(std::string& b, char clear, char set, int type = col_type_Int)
{
    char& flags = b[first_leaf_of(b, type) + 4];
    flags = char((flags & ~clear) | set);
}

inline const std::vector<DamagedNode> int_leaf_kinds = {
    {"an integer leaf with the has-refs bit", [](std::string& b) { set_flags(b, 0, has_refs_bit); }},
    {"an integer leaf whose width type is multiply", [](std::string& b) { set_flags(b, 0x18, 0x08); }},
    {"an integer leaf whose width type is ignore", [](std::string& b) { set_flags(b, 0x18, 0x10); }},
    {"an integer leaf with the inner-node bit", [](std::string& b) { set_flags(b, 0, char(0x80)); }},
};

// Leaves that keep their values packed otherwise than bit by bit: floats
// side by side, short strings in slots of one width, a binary leaf's bytes.
// Read, they never look at the width type or the has-refs bit; a change
// copies the node with its header as it is.
inline const std::vector<DamagedNode> packed_leaf_kinds = {
    {"a float leaf whose width type is bits", [](std::string& b) { set_flags(b, 0x18, 0, col_type_Float); }},
    {"a float leaf with the has-refs bit", [](std::string& b) { set_flags(b, 0, has_refs_bit, col_type_Float); }},
    {"a leaf of short strings whose width type is bits",
     [](std::string& b) { set_flags(b, 0x18, 0, col_type_String); }},
    {"a leaf of short strings with the has-refs bit",
     [](std::string& b) { set_flags(b, 0, has_refs_bit, col_type_String); }},
    {"the bytes of a binary leaf whose width type is bits",
     [](std::string& b) {
         uint64_t blob = uint64_t(Image{b}.get(first_leaf_of(b, col_type_Binary), 1));
         b[size_t(blob) + 4] = char(b[size_t(blob) + 4] & ~0x18);
     }},
};

// A file of one table whose indexed integers each hold two rows, so that
// its search index keeps a list of two rows for each value. Written by a
// session with the in-file history.
inline std::string make_paired_file(const std::string& dir)
{
    std::string path = util::File::resolve("paired", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef table = group.add_table("paired");
    table->add_column(type_Int, "pair");
    table->add_search_index(0);
    table->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r)
        table->set_int(0, r, int64_t(r / 2) * 1000);
    sg.commit();
    return read_file_bytes(path);
}

// In a child: the change is refused with InvalidDatabase, the commit after
// it too, and the rollback leaves the file as it was.
inline std::string change_refused(const RefusedChange& c, const std::string& path)
{
    const std::string before = read_file_bytes(path);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    try {
        c.change(group);
        return "the change was not refused";
    }
    catch (const InvalidDatabase&) {
    }
    try {
        sg.commit();
        return "the change cut short was committed";
    }
    catch (const InvalidDatabase&) {
    }
    sg.rollback();
    if (read_file_bytes(path) != before)
        return "the refused transaction changed the file";
    return "";
}

// A file of one table of 3000 rows, each column's tree three leaves of
// 1000 below an inner root: an integer, a nullable integer, a double, a
// string and a timestamp column, every value its row's.
inline std::string make_three_leaf_file(const std::string& dir)
{
    std::string path = util::File::resolve("leaves", dir);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Double, "d");
    t->add_column(type_String, "s");
    t->add_column(type_Timestamp, "ts");
    t->add_empty_row(3000);
    for (size_t r = 0; r < 3000; ++r) {
        t->set_int(0, r, int64_t(r));
        t->set_int(1, r, int64_t(r));
        t->set_double(2, r, double(r));
        t->set_string(3, r, "row " + std::to_string(r));
        t->set_timestamp(4, r, Timestamp(int64_t(r), 0));
    }
    group.write_to_path(path);
    return read_file_bytes(path);
}

// The leaf at that child of the tree at the column's slot: for the
// timestamp column, of its seconds.
inline uint64_t child_of_column(RawImage& img, size_t column, size_t child)
{
    uint64_t root = img.slot(img.columns(0), column);
    if (column == 4)
        root = img.slot(root, 0);
    EXPECT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
    EXPECT_EQ(Array::get_size_from_header(img.header(root)), 5u);
    return img.slot(root, child);
}

// A file of an origin table "t" and a target table of 3000 rows each, whose
// trees of links, backlinks and mixed cells are three leaves of 1000 below
// an inner root: t's mixed column holds "row r" in row r, its link list of
// row 0 every target row in order and of row r the target row r, its link
// column in every row target row 0, its integer column r. The target's id
// is r; its backlinks of row 0 through the link column are a list of 3000.
inline std::string make_three_leaf_links_file(const std::string& dir)
{
    std::string path = util::File::resolve("links", dir);
    Group group;
    TableRef t = group.add_table("t");
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "id");
    target->add_empty_row(3000);
    t->add_column(type_Mixed, "m");
    t->add_column_link(type_LinkList, "links", *target);
    t->add_column_link(type_Link, "link", *target);
    t->add_column(type_Int, "i");
    t->add_empty_row(3000);
    LinkViewRef all = t->get_linklist_mutable(1, 0);
    for (size_t r = 0; r < 3000; ++r) {
        target->set_int(0, r, int64_t(r));
        t->set_string(0, r, "row " + std::to_string(r));
        all->add(r);
        if (r > 0)
            t->get_linklist_mutable(1, r)->add(r);
        t->set_link(2, r, 0);
        t->set_int(3, r, int64_t(r));
    }
    group.write_to_path(path);
    return read_file_bytes(path);
}

// One read of a damaged file: a call that may throw must refuse; one that
// may not reads a valid value (checked by `valid`) and marks.
struct DamagedRead {
    const char* what;
    bool may_throw;
    std::function<bool(Group&)> valid;
};

inline void expect_refused_or_marked(Group& group, const std::vector<DamagedRead>& reads)
{
    for (const DamagedRead& read : reads) {
        SCOPED_TRACE(read.what);
        group.get_alloc().forget_damage();
        if (read.may_throw) {
            EXPECT_THROW(read.valid(group), InvalidDatabase);
            continue;
        }
        EXPECT_TRUE(read.valid(group));
        EXPECT_TRUE(group.met_damage());
    }
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_DAMAGED_FILES_HPP
