#ifndef TESSEL_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP

#include <tessel/group_shared.hpp>
#include <tessel/util/optional.hpp>

#include <exception>

namespace tessel::_impl {

class TesselCoordinator;

// The notifiers of one handle prepared for one delivery. Made by the
// coordinator on the handle's thread and used there by one transaction move.
// The handles deliver no collection notifiers yet: a package carries at most
// the coordinator's stored notifier error and the version it is for.
class NotifierPackage {
public:
    NotifierPackage() = default;
    NotifierPackage(std::exception_ptr error, TesselCoordinator* coordinator) noexcept
        : m_error(std::move(error))
        , m_coordinator(coordinator)
    {
    }

    // Whether there is anything to deliver.
    explicit operator bool() const noexcept
    {
        return false;
    }
    // The version the package was prepared for; none for the newest.
    const util::Optional<VersionID>& version() const noexcept
    {
        return m_version;
    }

    // Packages what is ready, waiting for the version asked for.
    void prepare_and_wait(util::Optional<uint64_t> /*target_version*/) {}
    void call_before() {}
    void deliver(SharedGroup&) {}
    void call_after() {}

private:
    util::Optional<VersionID> m_version;
    std::exception_ptr m_error;
    TesselCoordinator* m_coordinator = nullptr;
};

} // namespace tessel::_impl

#endif // TESSEL_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP
