#ifndef TESSEL_UTIL_ERROR_CATEGORY_HPP
#define TESSEL_UTIL_ERROR_CATEGORY_HPP

#include <iterator>
#include <new>
#include <string>
#include <system_error>

namespace tessel::util {

// An error category named and worded by a table, whose one object lives as
// long as the process: threads that outlive static destruction (the sync
// client's event loop) still log the messages of the codes they hold, so the
// object is built in static storage and never destroyed. `Texts` gives
//   static constexpr const char* name;
//   static constexpr int first;                 the value of texts[0]
//   static constexpr const char* texts[] = {..} (or a std::array, possibly
//                                                empty; null for a gap)
//   static std::string other(int value);        the text of any other value
// A value outside the table never stops the program: codes may come from a
// peer or from a stray integer, and a message is only ever printed.
// Any thread.
template <class Texts>
class TableErrorCategory final : public std::error_category {
public:
    static const std::error_category& get() noexcept
    {
        alignas(TableErrorCategory) static unsigned char storage[sizeof(TableErrorCategory)];
        static const TableErrorCategory* category = ::new (storage) TableErrorCategory;
        return *category;
    }

    const char* name() const noexcept override
    {
        return Texts::name;
    }

    std::string message(int value) const override
    {
        // In 64 bits: the distance from `first` may not fit an int.
        long long index = static_cast<long long>(value) - Texts::first;
        if (index >= 0 && index < static_cast<long long>(std::size(Texts::texts))) {
            if (const char* text = Texts::texts[static_cast<std::size_t>(index)])
                return text;
        }
        return Texts::other(value);
    }

private:
    TableErrorCategory() = default;
};

// The fallback of most tables.
struct UnknownErrorText {
    static std::string other(int)
    {
        return "Unknown error";
    }
};

} // namespace tessel::util

#endif // TESSEL_UTIL_ERROR_CATEGORY_HPP
