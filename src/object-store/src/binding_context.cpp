/*
 * Gives the delegate's change callbacks empty defaults that bindings may override.
 */
#include <binding_context.hpp>

namespace tessel {

// Declared pure virtual, yet derived destructors call it, so it needs a body.
BindingContext::~BindingContext() = default;

void BindingContext::will_change(const std::vector<ObserverState>&, const std::vector<void*>&) {}

void BindingContext::did_change(const std::vector<ObserverState>&, const std::vector<void*>&, bool) {}

void BindingContext::schema_did_change(const Schema&) {}

} // namespace tessel
