#!/bin/sh
# The login shell of the public ssh account apply, which logs in with no password (door.md,
# "Public login"): every way into the account runs the form in its folder and nothing else,
# ssh (whatever command the caller asks for), su from another local user, a console login.
# Whatever a shell is handed (-c COMMAND) is ignored. Install it runnable, outside the form's
# folder, and keep it out of /etc/shells, so that su refuses any other shell for the account:
#   install -D -m 0755 /usr/share/doc/quivet/examples/apply-shell.sh /usr/local/lib/quivet/apply-shell
cd /srv/quivet || exit 1
exec /usr/bin/quivet
