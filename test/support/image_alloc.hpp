#ifndef TESSEL_TEST_SUPPORT_IMAGE_ALLOC_HPP
#define TESSEL_TEST_SUPPORT_IMAGE_ALLOC_HPP

#include <new>
#include <sstream>
#include <string>
#include <utility>

#include <tessel/alloc.hpp>
#include <tessel/impl/output_stream.hpp>

namespace tessel::test {

// A read-only allocator over the bytes of a written image, where a ref is
// the offset of a node in the bytes, as in a file. Nothing can be made or
// freed through it. One thread.
class ImageAlloc : public Allocator {
public:
    explicit ImageAlloc(std::string bytes)
        : m_bytes(std::move(bytes))
    {
        m_baseline = m_bytes.size() + 8;
    }
    const std::string& bytes() const noexcept
    {
        return m_bytes;
    }

protected:
    void verify() const override {}
    MemRef do_alloc(size_t) override
    {
        throw std::bad_alloc();
    }
    MemRef do_realloc(ref_type, const char*, size_t, size_t) override
    {
        throw std::bad_alloc();
    }
    void do_free(ref_type, const char*) noexcept override {}
    char* do_translate(ref_type ref) const noexcept override
    {
        return const_cast<char*>(m_bytes.data()) + ref;
    }

private:
    std::string m_bytes;
};

// Writes elements [offset, offset + size) of a tree or column as a fresh
// image, after a file-header-sized prefix so that no node lands at ref 0:
// the image's bytes, to read through an ImageAlloc, and the written root.
template <class Source>
std::pair<std::string, ref_type> write_slice_of(const Source& source, size_t offset, size_t size)
{
    std::ostringstream os;
    _impl::OutputStream out(os);
    out.write_bytes(std::string(24, 'H').data(), 24);
    ref_type ref = source.write(offset, size, source.size(), out);
    return {os.str(), ref};
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_IMAGE_ALLOC_HPP
