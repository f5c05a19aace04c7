#!/usr/bin/env bash
# The door guide's public ssh login, served for the SshPublicDoor tests: run by
# `unshare --mount --propagation private` in a mount namespace of its own, where /etc is a copy
# and /home, /var/log, /var/mail and /usr/local are empty folders, so nothing of the machine
# changes. It makes the account apply with the guide's own lines, puts the guide's example shell
# and sshd block in place, their two paths turned to the test's folder and to a wrapper that
# records the program's status, and becomes sshd on 127.0.0.1:PORT, with Debian's own
# sshd_config and PAM stack. The accounts apply and nopass both have an empty password; only
# apply is in the example's Match block.
# usage: public_sshd.sh SOURCE DIR WORK PORT DOOR_STATUS PROGRAM
#   DIR holds host_key (made by the test), and gets the wrapper, sshd's config, the status file.
set -euo pipefail
src=$1 dir=$2 work=$3 port=$4 status=$5 program=$6
fail() {
  echo "public_sshd.sh: $*" >&2
  exit 1
}

ns=$(mktemp -d "$dir/ns.XXXXXX")
mkdir "$ns/etc"
cp -a /etc/. "$ns/etc"
mount --bind "$ns/etc" /etc
for d in /home /var/log /var/mail /usr/local; do
  [ -d "$d" ] || continue
  mkdir "$ns/${d//\//_}"
  mount --bind "$ns/${d//\//_}" "$d"
done
for db in passwd shadow group gshadow; do
  [ ! -f "/etc/$db" ] || sed -i '/^apply:/d; /^nopass:/d' "/etc/$db"
done
getent group quivet >/dev/null || groupadd --system quivet

# The guide's lines for the account, the examples taken from the source.
guide=$src/docs/door.md
line() {
  grep -m1 -E "$1" "$guide" || fail "door.md has no line matching $1"
}
for pattern in '^install -D -m 0755 /usr/share/doc/quivet/examples/apply-shell\.sh /usr/local/lib/quivet/apply-shell$' \
  '^useradd .*--shell /usr/local/lib/quivet/apply-shell .*--groups quivet apply$' \
  '^passwd -d apply$'; do
  cmd=$(line "$pattern")
  cmd=${cmd//\/usr\/share\/doc\/quivet\/examples\//$src/docs/examples/}
  out=$(sh -c "$cmd" 2>&1) || fail "$cmd: $out"
done
useradd --create-home --shell /bin/sh nopass
passwd -q -d nopass

# The form's folder as the package makes it, here the test's own; the status file's folder
# is the account's, since the wrapper writes it as apply.
chgrp quivet "$work"
chmod 2770 "$work"
chmod o+x "${work%/*}"
chown apply "$dir"
printf '#!/bin/sh\nexec %s %s/status %s\n' "$status" "$dir" "$program" >"$dir/quivet"
chmod 0755 "$dir/quivet"
paths="s|/srv/quivet|$work|g; s|/usr/bin/quivet|$dir/quivet|g"
sed -i "$paths" /usr/local/lib/quivet/apply-shell

# Debian's sshd_config as the package ships it, the example block its one drop-in.
[ ! -f /usr/share/openssh/sshd_config ] || cp /usr/share/openssh/sshd_config /etc/ssh/sshd_config
mkdir -p /etc/ssh/sshd_config.d
rm -f /etc/ssh/sshd_config.d/*.conf
sed "$paths" "$src/docs/examples/sshd_config.d-quivet-public.conf" >/etc/ssh/sshd_config.d/quivet.conf
printf 'Port %s\nListenAddress 127.0.0.1\nHostKey %s/host_key\nPidFile %s/sshd.pid\nInclude /etc/ssh/sshd_config\n' \
  "$port" "$dir" "$dir" >"$dir/sshd_config"
mkdir -p /run/sshd
/usr/sbin/sshd -t -f "$dir/sshd_config" || fail "sshd -t refuses the configuration"
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config"
