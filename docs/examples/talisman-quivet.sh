#!/bin/sh
# Talisman: the door script a menu item runs (menus/*.toml: command = "RUNDOOR",
# data = "/usr/local/lib/quivet/talisman-quivet.sh", the script's full path). On Linux Talisman
# passes it one argument, the node number, which it does not hand on. Keep it outside the form's
# folder, runnable:
#   install -D -m 0755 /usr/share/doc/quivet/examples/talisman-quivet.sh /usr/local/lib/quivet/talisman-quivet.sh
# It runs the form in its own folder: quivet.add and nothing else. -H 5 holds the form's last
# screen (the credits, or a report) until the caller presses a key or 5 s pass, before the board
# draws its menu again.
cd /srv/quivet || exit 1
# Callers who should get code page 437 in place of UTF-8: uncomment.
# TERM=ansi-bbs; export TERM
exec /usr/bin/quivet -H 5
