#ifndef TESSEL_TEST_SUPPORT_FILE_SIZE_LIMIT_HPP
#define TESSEL_TEST_SUPPORT_FILE_SIZE_LIMIT_HPP

#include <cerrno>
#include <csignal>
#include <system_error>

#include <sys/resource.h>

namespace tessel::test {

// Lowers the process's soft limit on file size while it lives, so that writes
// past `bytes` fail; SIGXFSZ is ignored meanwhile, so such a write returns
// EFBIG instead of ending the process. Both are restored when it ends, also
// when the test fails part way. One per process at a time.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &m_old_limit) != 0)
            throw std::system_error(errno, std::system_category(), "getrlimit() failed");
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old_limit;
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            int err = errno;
            std::signal(SIGXFSZ, m_old_handler);
            throw std::system_error(err, std::system_category(), "setrlimit() failed");
        }
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old_limit);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old_limit;
    void (*m_old_handler)(int);
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_FILE_SIZE_LIMIT_HPP
