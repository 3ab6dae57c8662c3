#pragma once

#include <string>

#include "phonewire/xpc/xpc_object.hpp"
#include "plist/value.hpp"

namespace phonewire::xpc {

// The property-list value an XPC value reads as. A null becomes an empty string, a UUID its
// lowercase hyphenated text, a file transfer a dictionary of "msg_id" and "data". Cannot fail.
plist::Value xpc_to_plist(const XPCObject& object);

// "00112233-4455-6677-8899-aabbccddeeff".
std::string uuid_text(const XPCUuid& uuid);

}  // namespace phonewire::xpc
