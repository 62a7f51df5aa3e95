#!/usr/bin/python3
# A GUPnP 1.6 control point for the control tests. It finds the device of
# type urn:orlavin-com:device:FileTransferServer:1 on the given interface and
#   call <interface> <text>: calls Echo(Text) on each of its services and
#     prints "<service type> REPLY <Reply>" or
#     "<service type> ERROR <error domain> <code> <message>";
#   subscribe <interface> <count>: subscribes to the FileTransport service,
#     calls Echo("ready") once the first event has come, and prints
#     "EVENT <TransportStatus>" for each of <count> events, then leaves.
# Exits 0 when done, 1 when no device was found or the events did not come
# in time.
import sys

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

DEVICE_TYPE = "urn:orlavin-com:device:FileTransferServer:1"
SERVICE_TYPE = "urn:orlavin-com:service:FileTransport:1"
TIME_LIMIT_S = 30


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
    mode, interface, argument = sys.argv[1], sys.argv[2], sys.argv[3]
    context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, DEVICE_TYPE)
    loop = GLib.MainLoop()
    state = {"found": False, "events": 0, "done": False}

    def on_event(service, variable, value):
        print("EVENT", value.get_string() if hasattr(value, "get_string") else value, flush=True)
        state["events"] += 1
        if state["events"] == 1:
            GLib.idle_add(lambda: call_echo(service, "ready") and False)
        if state["events"] >= int(argument):
            service.set_subscribed(False)
            state["done"] = True
            GLib.timeout_add(300, loop.quit)

    def on_device(_control_point, device):
        if state["found"]:
            return
        state["found"] = True
        for service in device.list_services():
            if mode == "call":
                print(service.get_service_type(), call_echo(service, argument), flush=True)
            elif service.get_service_type() == SERVICE_TYPE:
                service.add_notify("TransportStatus", GObject.TYPE_STRING, on_event)
                service.set_subscribed(True)
                state["service"] = service  # keep the proxy alive
        if mode == "call":
            state["done"] = True
            loop.quit()

    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(TIME_LIMIT_S, loop.quit)
    loop.run()
    if not state["found"]:
        print("NO DEVICE", flush=True)
    return 0 if state["done"] else 1


if __name__ == "__main__":
    sys.exit(main())
