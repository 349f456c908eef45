#ifndef TESSEL_TEST_SUPPORT_TEMP_DIR_HPP
#define TESSEL_TEST_SUPPORT_TEMP_DIR_HPP

#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <string>

namespace tessel::test {

// A fresh private directory, removed with everything in it when this object
// ends. Owned by the test that made it; one thread.
class TempDir {
public:
    TempDir()
        : m_path(util::make_temp_dir())
    {
    }
    ~TempDir()
    {
        // A destructor must not throw; a directory left behind is still a
        // failure of the test that made it.
        try {
            util::try_remove_dir_recursive(m_path);
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "could not remove " << m_path << ": " << e.what();
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const noexcept
    {
        return m_path;
    }
    // The path of `name` inside the directory.
    std::string path(const std::string& name) const
    {
        return util::File::resolve(name, m_path);
    }
    // Writes `contents` to a file `name` inside the directory; returns its path.
    std::string file(const std::string& name, const std::string& contents) const
    {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }

private:
    std::string m_path;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_TEMP_DIR_HPP
