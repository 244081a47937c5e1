// The COM objects of the server: thin wrappers of the core's objects. Each core object
// has at most one wrapper, so an object handed out twice is the same object to clients.
#pragma once

#include "com_base.h"
#include "server/core/collection.h"
#include "server/core/device.h"
#include "server/core/interface_classes.h"
#include "server/core/listener.h"
#include "server/core/scanners.h"

namespace lrd::com {

namespace core = lrd::server;

// Creates a new object of the named class (a class of the type library), or null.
HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object);

// The wrappers of core objects the core hands out.
::_ILRDDevice* DevicePeer(core::_ILRDDevice* device);   // AddRef'd
::_cLRDDevices* DevicesPeer(core::_cLRDDevices* list);  // AddRef'd

// The core's view of a client's callback object.
core::Ref<core::_ILRDDeviceEvents> SinkFor(IUnknown* client);

}  // namespace lrd::com
