#include <jsc/jsc_class.hpp>

#include <util/run_loop.hpp>

#include <cwctype>
#include <limits>
#include <mutex>
#include <utility>

namespace tessel::jsc {

std::optional<int64_t> index_from_property_name(JSStringRef name) noexcept
{
    const JSChar* chars = JSStringGetCharactersPtr(name);
    size_t length = JSStringGetLength(name);
    size_t i = 0;
    while (i < length && std::iswspace(wint_t(chars[i])))
        ++i;
    bool negative = false;
    if (i < length && chars[i] == '-') {
        negative = true;
        ++i;
    }
    // Without a digit the name is an ordinary property: an empty name or a
    // lone minus sign must not reach the first element.
    if (i == length)
        return std::nullopt;
    int64_t value = 0;
    for (; i < length; ++i) {
        JSChar c = chars[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

namespace {

// Work posted to the script thread, run by its run loop.
class ScriptThreadQueue final : public util::RunLoopSource {
public:
    void push(void (*fn)(void*), void* arg)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.emplace_back(fn, arg);
    }

private:
    void perform() override
    {
        std::vector<std::pair<void (*)(void*), void*>> tasks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            tasks.swap(m_tasks);
        }
        for (auto& [fn, arg] : tasks)
            fn(arg);
    }

    std::mutex m_mutex;
    // Guarded by m_mutex.
    std::vector<std::pair<void (*)(void*), void*>> m_tasks;
};

struct ScriptThread {
    std::mutex mutex;
    // Guarded by mutex; empty until a thread is set.
    bool is_set = false;
    pthread_t thread{};
    std::shared_ptr<util::RunLoop> loop;
    std::shared_ptr<ScriptThreadQueue> queue;
};

ScriptThread& script_thread()
{
    // Never destroyed: a collector may finalize objects during exit.
    static ScriptThread* instance = new ScriptThread;
    return *instance;
}

} // unnamed namespace

void set_script_thread()
{
    ScriptThread& st = script_thread();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.is_set && pthread_equal(st.thread, pthread_self()))
        return;
    auto loop = util::RunLoop::current();
    auto queue = std::make_shared<ScriptThreadQueue>();
    loop->add_source(queue);
    st.is_set = true;
    st.thread = pthread_self();
    st.loop = std::move(loop);
    st.queue = std::move(queue);
}

void run_on_script_thread(void (*fn)(void*), void* arg) noexcept
{
    ScriptThread& st = script_thread();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.is_set && !pthread_equal(st.thread, pthread_self())) {
            try {
                st.queue->push(fn, arg);
                st.loop->signal(*st.queue);
                return;
            }
            catch (...) {
                // Out of memory: running it here is the lesser harm.
            }
        }
    }
    fn(arg);
}

} // namespace tessel::jsc
