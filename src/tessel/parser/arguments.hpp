// The positional arguments ($0, $1, ...) of one query, as the query builder
// reads them, and the store of the bytes that converted literals point
// into. The caller of the builder owns it and keeps it alive while the
// query is built; one thread.
#ifndef TESSEL_PARSER_ARGUMENTS_HPP
#define TESSEL_PARSER_ARGUMENTS_HPP

#include <tessel/binary_data.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel {
class Table;
}

namespace tessel::query_builder {

// An owned byte buffer that keeps a zero byte after its content. Moving it
// moves only the pointer to its bytes, so a value over them stays valid.
class LiteralBuffer {
public:
    LiteralBuffer()
        : m_data(1)
    {
        m_data[0] = 0;
    }

    void append(const char* data, size_t size)
    {
        m_data.reserve_extra(m_size + 1, size);
        if (size)
            std::memcpy(m_data.data() + m_size, data, size);
        m_size += size;
        m_data[m_size] = 0;
    }
    void append(char c)
    {
        append(&c, 1);
    }
    // Room for size bytes of content, their values unspecified.
    void resize(size_t size)
    {
        m_data.reserve(m_size + 1, size + 1);
        m_size = size;
        m_data[m_size] = 0;
    }
    char* data() noexcept
    {
        return m_data.data();
    }
    const char* data() const noexcept
    {
        return m_data.data();
    }
    size_t size() const noexcept
    {
        return m_size;
    }

private:
    util::Buffer<char> m_data;
    size_t m_size = 0;
};

// Implemented over the caller's own values; the index is the N of $N. An
// implementation reports an index it cannot serve, or a value of the wrong
// kind, by throwing; the builder passes that on unchanged. Never deleted
// through this interface.
class Arguments {
public:
    virtual bool argument_as_bool(size_t index) = 0;
    virtual int64_t argument_as_int(size_t index) = 0;
    virtual float argument_as_float(size_t index) = 0;
    virtual double argument_as_double(size_t index) = 0;
    virtual StringData argument_as_string(size_t index) = 0;
    virtual BinaryData argument_as_binary(size_t index) = 0;
    virtual Timestamp argument_as_timestamp(size_t index) = 0;
    // The row of the object passed as the argument, in its table.
    virtual size_t argument_as_row_index(size_t index) = 0;
    virtual bool argument_is_null(size_t index) = 0;
    // The table of the object passed as the argument, when the
    // implementation knows it; null means unknown, and only the row index
    // is checked against the link's target table.
    virtual const Table* argument_object_table(size_t)
    {
        return nullptr;
    }

    // One buffer per converted string or base64 literal; values handed to
    // the query point into them and live as long as this object.
    std::vector<LiteralBuffer> literal_buffers;

protected:
    Arguments() = default;
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    ~Arguments() = default;
};

} // namespace tessel::query_builder

#endif // TESSEL_PARSER_ARGUMENTS_HPP
