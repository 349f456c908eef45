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

// Runs `read`; damage it meets leaves as DamagedRead naming `reading()`,
// which is called only then. A read inside another keeps the inner, nearer
// name.
template <typename Read, typename Reading>
decltype(auto) naming_damage(Read&& read, Reading&& reading)
{
    try {
        return read();
    }
    catch (const DamagedRead&) {
        throw;
    }
    catch (const InvalidDatabase& met) {
        throw DamagedRead(met, reading());
    }
}

} // namespace tessel::js

#endif // TESSEL_JS_DAMAGED_READ_HPP
