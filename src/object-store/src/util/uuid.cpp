#include <util/uuid.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include <pthread.h>

namespace tessel::util {
namespace {

struct Generator;
Generator& generator();

// One generator for the process, seeded from the system's random device. Its
// draws are serialised: the sync manager, users and sessions draw from
// several threads.
struct Generator {
    std::mutex mutex;
    std::mt19937 engine;
    // Set in a forked child, which seeds anew at its first draw, or it would
    // draw the identifiers its parent draws next. Under the mutex.
    bool forked = false;

    Generator()
    {
        seed();
        // A forked child draws too: the mutex is held across a fork, so that
        // the child never finds it held by a parent thread that is not there
        // (a leaf: nothing else is locked under it). The child's handler
        // only stores: reading the random device allocates, which a child
        // of a multithreaded process may not do before it execs.
        ::pthread_atfork([] { generator().mutex.lock(); }, [] { generator().mutex.unlock(); },
                         [] {
                             generator().forked = true;
                             generator().mutex.unlock();
                         });
    }

    void seed()
    {
        std::array<std::uint32_t, std::mt19937::state_size> words{};
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(words.data()), std::streamsize(sizeof words));
        if (!random) {
            std::random_device device;
            for (auto& word : words)
                word = device();
        }
        std::seed_seq seq(words.begin(), words.end());
        engine.seed(seq);
    }
};

Generator& generator()
{
    static Generator* g = new Generator; // never destroyed: threads may draw during exit
    return *g;
}

} // unnamed namespace

std::string uuid_string()
{
    std::array<unsigned, 16> bytes;
    {
        Generator& g = generator();
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.forked) {
            g.seed();
            g.forked = false;
        }
        std::uniform_int_distribution<unsigned> byte(0, 255);
        for (auto& b : bytes)
            b = byte(g.engine);
    }
    bytes[6] = (bytes[6] & 0x0F) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80; // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace tessel::util
