#!/bin/sh
# Talisman: the door script a menu item runs (menus/*.toml: command = "RUNDOOR",
# data = "doors/quivet.sh"). Talisman passes the node number and a socket as arguments; the form
# takes neither and ignores them. It runs in the form's own folder: quivet.add and nothing else.
cd /srv/quivet || exit 1
# Callers who should get code page 437 in place of UTF-8: uncomment.
# TERM=ansi-bbs; export TERM
exec /usr/bin/quivet
