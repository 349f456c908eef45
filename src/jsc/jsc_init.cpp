/*
 * Makes the calling thread the script thread, then puts a new constructor object on the context's
 * global object.
 */
#include <jsc/jsc_init.hpp>

#include <js_tessel.hpp>
#include <jsc/jsc_class.hpp>
#include <jsc/jsc_script_thread.hpp>

namespace tessel::js {

void initialize_in_context(JSContextRef ctx)
{
    static const jsc::String tessel_name("Tessel");
    // Until this is set, a finalized wrapper is deleted on whichever thread finalizes it.
    jsc::set_script_thread();
    JSObjectRef constructor = TesselClass<jsc::Types>::create_constructor(ctx);
    jsc::Object::set_property(ctx, JSContextGetGlobalObject(ctx), tessel_name, constructor,
                              fixed_property_attributes);
}

} // namespace tessel::js
