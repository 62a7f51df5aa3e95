"""A GUPnP control point that searches one interface for a device type and
prints, for the first device it finds, what GUPnP read from its description
and service description. Exits 1 when nothing is found in time.

Usage: gupnp_find_device.py INTERFACE DEVICE_TYPE TIMEOUT_SECONDS
"""
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402

interface, device_type, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
loop = GLib.MainLoop()
found = {}


def introspected(service, result):
    try:
        introspection = service.introspect_finish(result)
        found["actions"] = sorted(introspection.list_action_names())
        variable = introspection.get_state_variable("TransportStatus")
        found["evented"] = bool(variable and variable.send_events)
    except GLib.Error as error:
        found["error"] = error.message
    loop.quit()


def available(control_point, proxy):
    if found:
        return
    found["type"] = proxy.get_device_type()
    found["name"] = proxy.get_friendly_name()
    found["udn"] = proxy.get_udn()
    found["location"] = proxy.get_location()
    services = proxy.list_services()
    if not services:
        loop.quit()
        return
    found["service"] = services[0].get_service_type()
    services[0].introspect_async(None, introspected)


context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
control_point = GUPnP.ControlPoint.new(context, device_type)
control_point.connect("device-proxy-available", available)
control_point.set_active(True)
GLib.timeout_add(int(timeout * 1000), loop.quit)
loop.run()
if not found:
    sys.exit(1)
for key in sorted(found):
    value = found[key]
    print("%s=%s" % (key, ",".join(value) if isinstance(value, list) else value))
