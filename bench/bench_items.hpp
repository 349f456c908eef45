// The object type that the object-creation benchmarks make, in the object
// store and as SQLite rows of the same values. Single-threaded.
#ifndef TESSEL_BENCH_ITEMS_HPP
#define TESSEL_BENCH_ITEMS_HPP

#include <object_schema.hpp>
#include <property.hpp>

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace tessel::bench {

inline ObjectSchema item_schema()
{
    return ObjectSchema("Item", {
                                    Property("i", PropertyType::Int),
                                    Property("d", PropertyType::Double),
                                    Property("s", PropertyType::String),
                                    Property("b", PropertyType::Bool),
                                    Property("t", PropertyType::Date),
                                });
}

inline std::string item_text(int k)
{
    return "item " + std::to_string(k);
}

// Steps `insert` (INSERT INTO item VALUES (?, ?, ?, ?, ?)) once per item, with
// the values the object store's items get.
inline void insert_sqlite_items(sqlite3_stmt* insert, int count)
{
    for (int k = 0; k < count; ++k) {
        std::string s = item_text(k);
        sqlite3_bind_int64(insert, 1, k);
        sqlite3_bind_double(insert, 2, k * 0.5);
        sqlite3_bind_text(insert, 3, s.data(), int(s.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, k & 1);
        sqlite3_bind_int64(insert, 5, k);
        if (sqlite3_step(insert) != SQLITE_DONE)
            throw std::runtime_error("insert");
        sqlite3_reset(insert);
    }
}

} // namespace tessel::bench

#endif // TESSEL_BENCH_ITEMS_HPP
