#!/bin/sh
# Runs a command on a session bus of its own, as `dbus-run-session -- COMMAND` does, but with the
# bus daemon's output, and so that of every service it starts, sent nowhere. A service the bus
# starts late, as the session ends (the accessibility bus, say), would otherwise hold the test's
# output open, and CTest would wait for it until the test's time-out.
exec 3>&1 4>&2
exec dbus-run-session -- sh -c 'exec "$@" 1>&3 2>&4 3>&- 4>&-' in_session "$@" >/dev/null 2>&1
