#!/usr/bin/python3
# A GUPnP 1.6 control point that sends one item to the device:
#   gupnp_sender.py <interface> <source URL> <item name> <length>
# It finds the device of type urn:orlavin-com:device:FileTransferServer:1 on
# the interface, introspects its FileTransport service and prints
# "ACTIONS <names...>", subscribes to TransportStatus, calls CreateSession
# ("SESSION <id>"), waits for READY_FOR_TRANSPORT, calls TransportItems with
# the item, waits for FINISHED, calls CloseSession ("CLOSED"). Every event is
# printed as "EVENT <value>". Exits 0 when all of it went through, 1 otherwise
# (with "FAILED <why>").
import sys
from xml.sax.saxutils import escape

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

DEVICE_TYPE = "urn:orlavin-com:device:FileTransferServer:1"
SERVICE_TYPE = "urn:orlavin-com:service:FileTransport:1"
TIME_LIMIT_S = 40


def call(service, name, names, values, out_names=()):
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(names), list(values))
    service.call_action(action, None)
    ok, results = action.get_result_list(list(out_names), [GObject.TYPE_STRING] * len(out_names))
    if not ok:
        raise RuntimeError(name + " gave no result")
    return results


def main():
    interface, source_url, item_name, length = sys.argv[1:5]
    context = GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, DEVICE_TYPE)
    loop = GLib.MainLoop()
    state = {"service": None, "session": None, "step": "find", "ok": False, "events": []}

    def fail(why):
        print("FAILED", why, flush=True)
        loop.quit()

    def step(what):
        # Each step runs from the main loop, never inside a signal handler.
        GLib.idle_add(lambda: (what(), False)[1])

    def create():
        try:
            state["session"] = call(state["service"], "CreateSession",
                                    ["SenderFriendlyName", "Message", "TransportDescription",
                                     "TotalCount", "TotalBytes"],
                                    ["GUPnP sender", "one item", "test", "1", length],
                                    ["SessionID"])[0]
        except (GLib.Error, RuntimeError) as error:
            return fail("CreateSession: %s" % error)
        print("SESSION", state["session"], flush=True)
        state["step"] = "ready"
        check_events()

    def transport():
        item = ("<Item><Name>%s</Name><Type>application/octet-stream</Type><Length>%s</Length>"
                "<Location><SourceURL>%s</SourceURL><TargetURL>%s</TargetURL></Location></Item>"
                % (escape(item_name), length, escape(source_url), escape(item_name)))
        try:
            call(state["service"], "TransportItems", ["SessionID", "ItemDescriptors"],
                 [state["session"], item])
        except (GLib.Error, RuntimeError) as error:
            return fail("TransportItems: %s" % error)
        print("TRANSPORTING", flush=True)
        state["step"] = "finish"
        check_events()

    def close():
        try:
            call(state["service"], "CloseSession", ["SessionID"], [state["session"]])
        except (GLib.Error, RuntimeError) as error:
            return fail("CloseSession: %s" % error)
        print("CLOSED", flush=True)
        state["ok"] = True
        state["service"].set_subscribed(False)
        GLib.timeout_add(300, loop.quit)

    def check_events():
        prefix = (state["session"] or "") + ":"
        seen = [e[len(prefix):] for e in state["events"] if state["session"] and e.startswith(prefix)]
        if state["step"] == "ready" and "READY_FOR_TRANSPORT" in seen:
            state["step"] = "transport"
            step(transport)
        elif state["step"] == "finish" and "FINISHED" in seen:
            state["step"] = "close"
            step(close)

    def on_event(_service, _variable, value):
        text = value.get_string() if hasattr(value, "get_string") else str(value)
        print("EVENT", text, flush=True)
        state["events"].append(text)
        check_events()

    def on_introspected(service, result):
        try:
            introspection = service.introspect_finish(result)
        except GLib.Error as error:
            return fail("introspection: %s" % error.message)
        names = sorted(action.name for action in introspection.list_actions())
        print("ACTIONS", " ".join(names), flush=True)
        variable = introspection.get_state_variable("TransportStatus")
        if variable is None or not variable.send_events:
            return fail("TransportStatus is not evented")
        service.add_notify("TransportStatus", GObject.TYPE_STRING, on_event)
        service.set_subscribed(True)
        step(create)

    def on_device(_control_point, device):
        if state["service"] is not None:
            return
        service = device.get_service(SERVICE_TYPE)
        if service is None:
            return fail("no FileTransport service")
        state["service"] = service
        print("FOUND", device.get_friendly_name(), flush=True)
        service.introspect_async(None, on_introspected)

    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(TIME_LIMIT_S, lambda: fail("time limit in step " + state["step"]))
    loop.run()
    return 0 if state["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
