// A file of keyed objects (an integer key, a string and a double) that
// commits one object at a time, as apps that save each object do: on a
// synchronised file that no server has seen the key is the primary key, on a
// plain one, with its in-file history, it is indexed. For the tests and the
// benchmarks of how a file lives through many commits; a file made by one
// opens again as it was. One thread.
#ifndef TESSEL_TEST_SUPPORT_KEYED_FILE_HPP
#define TESSEL_TEST_SUPPORT_KEYED_FILE_HPP

#include <tessel/array.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <memory>
#include <string>

namespace tessel::test {

// Entries of the free list of the newest snapshot of sg's file.
inline size_t free_list_entries(SharedGroup& sg)
{
    Group& g = const_cast<Group&>(sg.begin_read());
    Array top(g.get_alloc());
    top.init_from_ref(g.get_top_ref());
    Array positions(g.get_alloc());
    positions.init_from_ref(top.get_as_ref(3).unchecked());
    size_t n = positions.size();
    sg.end_read();
    return n;
}

// The class of keyed objects: on a synchronised file the key is the primary
// key, on a plain one a column with a search index, as a primary key has.
inline void add_keyed_class(Group& g, bool synchronised)
{
    TableRef t;
    if (synchronised) {
        t = sync::create_table_with_primary_key(g, "class_Keyed", type_Int, "key");
    }
    else {
        t = g.add_table("class_Keyed");
        t->add_column(type_Int, "key");
        t->add_search_index(0);
    }
    t->add_column(type_String, "s");
    t->add_column(type_Double, "d");
}

class KeyedFile {
public:
    KeyedFile(const std::string& path, bool synchronised, Durability durability = Durability::NoSync,
              const char* encryption_key = nullptr)
    {
        if (synchronised) {
            m_sync_history = sync::create_client_history(path);
            m_sg = std::make_unique<SharedGroup>(*m_sync_history, SessionOptions(durability, encryption_key));
        }
        else {
            m_history = make_in_file_history(path);
            m_sg = std::make_unique<SharedGroup>(*m_history, SessionOptions(durability, encryption_key));
        }
        // A file that already holds the class is opened as it is: an empty
        // commit would change where the next ones go.
        bool made = m_sg->begin_read().has_table("class_Keyed");
        m_sg->end_read();
        if (!made) {
            add_keyed_class(m_sg->begin_write(), synchronised);
            m_sg->commit();
        }
    }

    SharedGroup& sg() noexcept
    {
        return *m_sg;
    }

    void add(int64_t key, const std::string& s, double d)
    {
        Group& g = m_sg->begin_write();
        TableRef t = g.get_table("class_Keyed");
        size_t row;
        if (m_sync_history) {
            row = sync::create_object_with_primary_key(m_sync_history->get_table_info_cache(), *t,
                                                       util::Optional<int64_t>(key));
        }
        else {
            row = t->add_empty_row();
            t->set_int(0, row, key);
        }
        t->set_string(1, row, s);
        t->set_double(2, row, d);
        m_sg->commit();
    }

    size_t free_list_entries()
    {
        return test::free_list_entries(*m_sg);
    }

    // What differs from the objects of keys 0 to count - 1, every step-th
    // of them read with the string and the double text(key) and
    // number(key); empty when nothing does.
    template <class Text, class Number>
    std::string fault(size_t count, size_t step, Text text, Number number)
    {
        Group& g = const_cast<Group&>(m_sg->begin_read());
        TableRef t = g.get_table("class_Keyed");
        std::string fault;
        if (t->size() != count)
            fault = "holds " + std::to_string(t->size()) + " objects, not " + std::to_string(count);
        for (size_t key = 0; fault.empty() && key < count; key += step) {
            size_t row = t->find_first_int(0, int64_t(key));
            if (row == npos || std::string(t->get_string(1, row)) != text(key) || t->get_double(2, row) != number(key))
                fault = "object " + std::to_string(key) + " missing or changed";
        }
        m_sg->end_read();
        return fault;
    }

private:
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<sync::ClientHistory> m_sync_history;
    std::unique_ptr<SharedGroup> m_sg;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_KEYED_FILE_HPP
