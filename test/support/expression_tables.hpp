// Two linked tables for the expression tests: persons with an owner link, a
// list of pets and typed nullable columns, and the dogs the lists reach.
#ifndef TESSEL_TEST_SUPPORT_EXPRESSION_TABLES_HPP
#define TESSEL_TEST_SUPPORT_EXPRESSION_TABLES_HPP

#include <gtest/gtest.h>

#include <vector>

#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel::test {

// person: 0 name (string, nullable), 1 age (int, nullable), 2 owner (link to
// person), 3 pets (list of dog), 4 weight (double, nullable), 5 born
// (timestamp, nullable), 6 happy (bool, nullable), 7 tag (binary,
// nullable), 8 height (float, nullable), 9 rank (int).
// dog: 0 name (string, nullable), 1 age (int, nullable), 2 the backlinks of
// person.pets.
class ExpressionTables : public ::testing::Test {
protected:
    enum PersonColumn : size_t { name, age, owner, pets, weight, born, happy, tag, height, rank };
    enum DogColumn : size_t { dog_name, dog_age, dog_owners };

    Group group;
    TableRef person = group.add_table("person");
    TableRef dog = group.add_table("dog");

    ExpressionTables()
    {
        person->add_column(type_String, "name", true);
        person->add_column(type_Int, "age", true);
        person->add_column_link(type_Link, "owner", *person);
        person->add_column_link(type_LinkList, "pets", *dog);
        person->add_column(type_Double, "weight", true);
        person->add_column(type_Timestamp, "born", true);
        person->add_column(type_Bool, "happy", true);
        person->add_column(type_Binary, "tag", true);
        person->add_column(type_Float, "height", true);
        person->add_column(type_Int, "rank");
        dog->add_column(type_String, "name", true);
        dog->add_column(type_Int, "age", true);
    }

    // Dogs 0..n-1 named "d<i>" of age i.
    void add_dogs(size_t n)
    {
        size_t first = dog->add_empty_row(n);
        for (size_t i = 0; i < n; ++i) {
            dog->set_string(dog_name, first + i, std::string("d") + std::to_string(first + i));
            dog->set_int(dog_age, first + i, int64_t(first + i));
        }
    }

    void set_pets(size_t row, const std::vector<size_t>& dogs)
    {
        LinkViewRef list = person->get_linklist_mutable(pets, row);
        list->clear();
        for (size_t d : dogs)
            list->add(d);
    }

    static std::vector<size_t> rows_of(Query& q)
    {
        TableView view = q.find_all();
        std::vector<size_t> rows;
        for (size_t i = 0; i < view.size(); ++i)
            rows.push_back(view.get_source_ndx(i));
        return rows;
    }

    // Every row for which the predicate holds.
    template <class F>
    static std::vector<size_t> rows_where(const Table& table, F&& f)
    {
        std::vector<size_t> rows;
        for (size_t r = 0; r < table.size(); ++r) {
            if (f(r))
                rows.push_back(r);
        }
        return rows;
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_EXPRESSION_TABLES_HPP
