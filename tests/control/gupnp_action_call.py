#!/usr/bin/python3
# A GUPnP 1.6 control point for the control tests: finds the device of the
# given type on the given interface, and calls Echo(Text) on each of its
# services. Prints one line per service:
#   <service type> REPLY <Reply out-argument>
#   <service type> ERROR <error domain> <code> <message>
# and exits 0 once every service was called, 1 when none was found in time.
import sys

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

DEVICE_TYPE = "urn:orlavin-com:device:FileTransferServer:1"


def call_echo(service, text):
    action = GUPnP.ServiceProxyAction.new_from_list("Echo", ["Text"], [text])
    try:
        service.call_action(action, None)
        ok, values = action.get_result_list(["Reply"], [GObject.TYPE_STRING])
        if not ok:
            return "ERROR result-list 0 no Reply"
        return "REPLY " + values[0]
    except GLib.Error as error:
        return "ERROR %s %d %s" % (error.domain, error.code, error.message)


def main():
    interface, text = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, DEVICE_TYPE)
    loop = GLib.MainLoop()
    found = []

    def on_device(_control_point, device):
        if found:
            return
        found.append(device)
        for service in device.list_services():
            print(service.get_service_type(), call_echo(service, text), flush=True)
        loop.quit()

    def on_time_out():
        loop.quit()
        return False

    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(seconds, on_time_out)
    loop.run()
    if not found:
        print("NO DEVICE", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
