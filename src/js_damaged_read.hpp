#ifndef TESSEL_JS_DAMAGED_READ_HPP
#define TESSEL_JS_DAMAGED_READ_HPP

#include <tessel/alloc_slab.hpp>

#include <string>
#include <utility>

namespace tessel::js {

// Damage that a read of the script met, with what it was reading: the class
// and property ("Note.title"), or the collection ("the list Note.tags").
// The script's error names both besides the file (Exception::message). A
// value, thrown on the script thread.
class DamagedRead : public InvalidDatabase {
public:
    DamagedRead(const InvalidDatabase& met, std::string reading)
        : InvalidDatabase(met.std::runtime_error::what(), met.get_path())
        , m_reading(std::move(reading))
    {
    }
    const std::string& reading() const noexcept
    {
        return m_reading;
    }

private:
    std::string m_reading;
};

namespace damaged_read_detail {

// Out of the reads' way: they run on every property and element a script
// reads, and only a refusal comes here.
template <typename Reading>
[[noreturn]] __attribute__((noinline, cold)) void rethrow_naming(const InvalidDatabase& met, Reading& reading)
{
    if (dynamic_cast<const DamagedRead*>(&met))
        throw;
    throw DamagedRead(met, reading());
}

} // namespace damaged_read_detail

// Runs `read`; damage it meets leaves as DamagedRead naming `reading()`,
// which is called only then. A read inside another keeps the inner, nearer
// name.
template <typename Read, typename Reading>
decltype(auto) naming_damage(Read&& read, Reading&& reading)
{
    try {
        return read();
    }
    catch (const InvalidDatabase& met) {
        damaged_read_detail::rethrow_naming(met, reading);
    }
}

} // namespace tessel::js

#endif // TESSEL_JS_DAMAGED_READ_HPP
