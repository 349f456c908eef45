// A small object schema in a group for the query builder's tests: persons
// who own dogs through a list and a link, and dogs that link back to an
// owner. Tables are named as the object store names them ("class_").
#ifndef TESSEL_TEST_PARSER_SCHEMA_FIXTURE_HPP
#define TESSEL_TEST_PARSER_SCHEMA_FIXTURE_HPP

#include <tessel/group.hpp>
#include <tessel/parser/arguments.hpp>
#include <tessel/table.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <variant>

namespace tessel::test {

struct PersonDogSchema {
    Group group;
    TableRef person = group.add_table("class_Person");
    TableRef dog = group.add_table("class_Dog");

    size_t p_name, p_age, p_height, p_weight, p_data, p_born, p_active, p_dogs, p_best, p_friend;
    size_t d_name, d_price, d_age, d_owner, d_weight;

    PersonDogSchema()
    {
        p_name = person->add_column(type_String, "name", true);
        p_age = person->add_column(type_Int, "age", true);
        p_height = person->add_column(type_Double, "height", true);
        p_weight = person->add_column(type_Float, "weight", true);
        p_data = person->add_column(type_Binary, "data", true);
        p_born = person->add_column(type_Timestamp, "born", true);
        p_active = person->add_column(type_Bool, "active", true);
        p_dogs = person->add_column_link(type_LinkList, "dogs", *dog);
        p_best = person->add_column_link(type_Link, "best", *dog);
        p_friend = person->add_column_link(type_Link, "friend", *person);
        d_name = dog->add_column(type_String, "name", true);
        d_price = dog->add_column(type_Double, "price", true);
        d_age = dog->add_column(type_Int, "age", true);
        d_owner = dog->add_column_link(type_Link, "owner", *person);
        d_weight = dog->add_column(type_Float, "weight", true);
    }
};

// Arguments served from a map of index to value; a missing index or a
// value of another kind throws, as a binding's arguments would.
class MapArguments : public query_builder::Arguments {
public:
    using Arg = std::variant<std::monostate, bool, int64_t, float, double, std::string, Timestamp, size_t>;
    std::map<size_t, Arg> values;
    std::map<size_t, int> asked; // how often each index was read

    bool argument_as_bool(size_t i) override
    {
        return get<bool>(i);
    }
    int64_t argument_as_int(size_t i) override
    {
        return get<int64_t>(i);
    }
    float argument_as_float(size_t i) override
    {
        return get<float>(i);
    }
    double argument_as_double(size_t i) override
    {
        return get<double>(i);
    }
    StringData argument_as_string(size_t i) override
    {
        const std::string& s = get<std::string>(i);
        return StringData(s.data(), s.size());
    }
    BinaryData argument_as_binary(size_t i) override
    {
        const std::string& s = get<std::string>(i);
        return BinaryData(s.data(), s.size());
    }
    Timestamp argument_as_timestamp(size_t i) override
    {
        return get<Timestamp>(i);
    }
    size_t argument_as_row_index(size_t i) override
    {
        return get<size_t>(i);
    }
    bool argument_is_null(size_t i) override
    {
        return std::holds_alternative<std::monostate>(at(i));
    }

private:
    const Arg& at(size_t i)
    {
        ++asked[i];
        auto it = values.find(i);
        if (it == values.end())
            throw std::out_of_range("Request for argument at index " + std::to_string(i));
        return it->second;
    }
    template <class T>
    const T& get(size_t i)
    {
        const Arg& arg = at(i);
        if (!std::holds_alternative<T>(arg))
            throw std::runtime_error("Argument of the wrong type");
        return std::get<T>(arg);
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_PARSER_SCHEMA_FIXTURE_HPP
