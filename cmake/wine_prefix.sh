#!/bin/sh
# Prepares the build tree's wine prefix for the tests: $1 is wine, $2 its
# wineserver, WINEPREFIX names the prefix.
#
# A wineserver started by a program exits as soon as its last program does.
# Tests run in parallel start and end programs all the time, and a program
# that connects while the server is exiting dies with "recvmsg: Connection
# reset by peer". So the tests share one server that outlives every gap
# between them; it exits by itself a minute after the last program ends.
#
# The server and the helper programs wine starts with it (wineboot's among
# them) run on in the background. Their output goes nowhere, so that they
# hold no test's pipes open, which would keep that test from ending.
mkdir -p "$WINEPREFIX"
# A server still running from an earlier run is reused (the call then fails).
"$2" -p60 </dev/null >/dev/null 2>&1 || true
"$1" wineboot --init </dev/null >/dev/null 2>&1
