"""A GUPnP control point that watches one interface for a device type and
prints every availability change it sees, one line each:
  available UDN FRIENDLY_NAME
  unavailable UDN

Usage: gupnp_watch_device.py INTERFACE DEVICE_TYPE SECONDS
"""
import os
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402

interface, device_type, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
loop = GLib.MainLoop()


def available(control_point, proxy):
    print("available %s %s" % (proxy.get_udn(), proxy.get_friendly_name()), flush=True)


def unavailable(control_point, proxy):
    print("unavailable %s" % proxy.get_udn(), flush=True)


context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
control_point = GUPnP.ControlPoint.new(context, device_type)
control_point.connect("device-proxy-available", available)
control_point.connect("device-proxy-unavailable", unavailable)
control_point.set_active(True)
GLib.timeout_add(int(seconds * 1000), loop.quit)
loop.run()
# Destroyed at exit, the control point would drop its proxies: those are not
# the device's doing.
sys.stdout.flush()
os._exit(0)
