#!/usr/bin/python3
"""A notification service for tests: owns org.freedesktop.Notifications on
the bus at DBUS_SESSION_BUS_ADDRESS and writes each Notify call as one line
of JSON to CALLS. Creates READY once it owns the name.

Usage: notification_server.py CALLS READY MODE
  answer  - answers each call with a new id
  review  - the same, then reports the user's choice of "review" on it
  hang    - never answers
"""
import json
import sys

from gi.repository import Gio, GLib

calls_path, ready_path, mode = sys.argv[1:4]

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"
next_id = [0]
held = []  # the calls left unanswered, kept so that they stay unanswered


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        return
    if method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("test", "quillmere", "1", "1.2")))
        return
    if method == "CloseNotification":
        invocation.return_value(None)
        return
    app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
    with open(calls_path, "a") as calls:
        calls.write(json.dumps({"app": app, "summary": summary, "body": body,
                                "actions": actions, "hints": sorted(hints)}) + "\n")
    if mode == "hang":
        held.append(invocation)
        return
    next_id[0] += 1
    invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
    if mode == "review":
        connection.emit_signal(sender, PATH, NAME, "ActionInvoked",
                               GLib.Variant("(us)", (next_id[0], "review")))


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object(PATH, node.interfaces[0], on_call, None, None)


def on_name(connection, name):
    open(ready_path, "w").close()


def on_lost(connection, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
